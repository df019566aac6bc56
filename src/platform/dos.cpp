// SPDX-License-Identifier: MIT
// The MS-DOS platform: the start-up of a .COM program, the break and critical-error handlers,
// the command tail, the error numbers, and the file operations on interrupt 21h services but
// the replacement (dos_replace.cpp; dos_room.h holds what the two share).
//
// The program is one 64 KiB segment: CS = DS = ES = SS, the program segment prefix at 0 and
// the code at 100h. The compiler's 16-bit code addresses through 32-bit registers, so every
// pointer is the offset in that segment with its upper half 0.
#include "platform/dos_room.h"
#include "platform/platform.h"
#include "run/run.h"

// What the critical-error handler saw during the latest interrupt 21h call. It is set while DOS
// runs the call, on DOS's stack and with DS not ours, so the handler reaches it through CS.
extern "C" {
volatile uint8_t dos_device_error_seen;
volatile uint8_t dos_device_error_code;
}

// Set by the linker script: the command tail in the program segment prefix, the end of the
// cleared data, and the lowest stack pointer the program needs.
extern "C" const volatile uint8_t dos_command_tail[128];
extern "C" char __bss_start[], __bss_end[], __stack_limit[];

extern "C" [[noreturn]] void dos_start();

asm(R"(
    .section .startup, "ax"
    .globl _start
_start:
    cld
    # DOS gives no promise about the memory past the image: the zeroed data starts zeroed.
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    # DOS puts the stack at the top of the segment, or lower when less memory is free.
    cmpw $__stack_limit, %sp
    jb 1f
    movzwl %sp, %esp
    xorl %ebp, %ebp
    call dos_start
1:  movw $not_enough_memory, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4C08, %ax
    int $0x21
not_enough_memory:
    .ascii "Not enough memory.\r\n$"

    # Interrupt 23h, the keyboard break: the program ends at once with status 255. DOS puts the
    # vectors of 22h, 23h and 24h back from the program segment prefix when the program ends.
    .globl dos_break_handler
dos_break_handler:
    movw $0x4CFF, %ax
    int $0x21

    # Interrupt 24h, the critical error: DI's low byte is the device error code. The answer is
    # "fail" (AL = 3), so the call returns at once with an error and nobody is asked. Only AL
    # may change, and DS is DOS's here.
    .globl dos_critical_error_handler
dos_critical_error_handler:
    pushw %ax
    movw %di, %ax
    movb %al, %cs:dos_device_error_code
    popw %ax
    movb $1, %cs:dos_device_error_seen
    movb $3, %al
    iretw

    .text
)");

namespace {

constexpr int most_words = 64;

char word_text[sizeof dos_command_tail + 1];
const char *words[most_words];
int word_count;

void install_handlers();
void split_command_tail();

} // namespace

void dos_start() {
  install_handlers();
  split_command_tail();
  run();
}

namespace {

// DOS's own numbers for a device error that reached the caller without the handler (19 to 31
// are "write-protected" to "general failure", the device codes 0 to 12 plus 19), and for a
// call that failed because the handler answered "fail".
constexpr uint16_t first_device_error = 19;
constexpr uint16_t last_device_error = 31;
constexpr uint16_t failed_by_handler = 0x83;
constexpr uint8_t highest_device_code = 31;
constexpr uint8_t general_failure_code = 12;

constexpr uint16_t character_device_flag = 0x80;
constexpr uint16_t null_device_flag = 0x04;

} // namespace

// The tool's number for a failed call.
error_number mapped_error(uint16_t dos_error) {
  if (dos_device_error_seen != 0) {
    uint8_t code = dos_device_error_code;
    return static_cast<error_number>(device_error_base +
                                     (code <= highest_device_code ? code : general_failure_code));
  }
  if (dos_error >= first_device_error && dos_error <= last_device_error)
    return static_cast<error_number>(device_error_base + dos_error - first_device_error);
  if (dos_error == failed_by_handler) return general_failure;
  // Every other refusal keeps DOS's number, which the tool's numbering is made of.
  return dos_error;
}

error_number call_dos(dos_registers &registers) {
  uint32_t ax = registers.ax, bx = registers.bx, cx = registers.cx, dx = registers.dx,
           si = registers.si, di = registers.di;
  bool carry;
  dos_device_error_seen = 0;
  // The carry starts clear: a service that reports no error leaves it as the caller had it.
  asm volatile("clc\n\tint $0x21"
               : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si), "+D"(di), "=@ccc"(carry)
               :
               : "memory");
  registers = {static_cast<uint16_t>(ax), static_cast<uint16_t>(bx), static_cast<uint16_t>(cx),
               static_cast<uint16_t>(dx), static_cast<uint16_t>(si), static_cast<uint16_t>(di)};
  return carry ? mapped_error(registers.ax) : 0;
}

error_number call_dos(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t di) {
  dos_registers registers{ax, bx, cx, dx, 0, di};
  return call_dos(registers);
}

char shared_area[copy_block_size];

namespace {

extern "C" void dos_break_handler();
extern "C" void dos_critical_error_handler();

void set_vector(uint8_t number, void (*handler)()) {
  // Setting a vector cannot fail.
  (void)call_dos(static_cast<uint16_t>(0x2500 | number), 0, 0,
                 static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handler)));
}

void install_handlers() {
  set_vector(0x23, dos_break_handler);
  set_vector(0x24, dos_critical_error_handler);
}

// Words are runs of characters above the blank; blanks and control characters separate them,
// and nothing quotes. The tail ends at its length or at the CR that DOS puts after it.
void split_command_tail() {
  const uint8_t length = dos_command_tail[0];
  bool in_word = false;
  for (uint8_t index = 1; index <= length && index < sizeof dos_command_tail; ++index) {
    char character = static_cast<char>(dos_command_tail[index]);
    if (character == '\r') break;
    bool word_character = static_cast<uint8_t>(character) > ' ';
    word_text[index - 1] = word_character ? character : 0;
    if (word_character && !in_word && word_count < most_words)
      words[word_count++] = &word_text[index - 1];
    in_word = word_character;
  }
}

// Two true names fit the shared area side by side.
constexpr uint16_t true_name_capacity = 128;
static_assert(2 * true_name_capacity <= copy_block_size);

// The first file created, the work file, by the name it was created with; the current
// directory stays as it was, so the name leads to the same file later. The first file opened
// is the file to read; later opens are of the run's own files.
const char *work_name_as_created;
bool file_to_read_opened;

// A file's true name: DOS's one spelling of its full path, with drive, directories, "." and
// ".." resolved and the letters upper case, so that two names of one file give the same.
// Called straight rather than through call_dos, whose register set would not fit beside the
// working line: only success counts here, and the service touches no disk, so it raises no
// critical error.
bool true_name(const char *name, char *canonical) {
  uint32_t ax = 0x6000;
  bool carry;
  asm volatile("clc\n\tint $0x21"
               : "+a"(ax), "=@ccc"(carry)
               : "S"(offset_of(name)), "D"(offset_of(canonical))
               : "memory");
  return !carry;
}

// Where DOS cannot give a true name (before DOS 3), the names cannot be compared and the file
// is taken as a file of its own.
bool names_the_work_file(const char *name) {
  char *known = shared_area;
  char *other = shared_area + true_name_capacity;
  if (work_name_as_created == nullptr || !true_name(work_name_as_created, known) ||
      !true_name(name, other))
    return false;
  for (; *known == *other; ++known, ++other)
    if (*known == 0) return true;
  return false;
}
} // namespace

// The work file that this run has just created, under whatever name the file to read is given,
// is not there to be read: it is refused as a missing file is.
error_number platform_open_for_reading(const char *name, system_handle *handle) {
  dos_registers registers{0x3D00, 0, 0, offset_of(name), 0, 0};
  error_number number = call_dos(registers);
  if (number != 0) return number;
  const system_handle opened = registers.ax;
  bool is_work_file = !file_to_read_opened && names_the_work_file(name);
  file_to_read_opened = true;
  if (is_work_file || platform_is_character_device(opened)) {
    // A device is not a file to replace, nor is the work file a file to read; nothing was
    // written through this handle, so its close loses nothing.
    (void)platform_close(opened);
    return is_work_file ? file_not_found : access_denied;
  }
  *handle = opened;
  return 0;
}

// The first file created is the work file.
error_number platform_create_new(const char *name, system_handle *handle) {
  dos_registers registers{0x5B00, 0, 0, offset_of(name), 0, 0};
  error_number number = call_dos(registers);
  if (number != 0) return number;
  *handle = registers.ax;
  if (work_name_as_created == nullptr) work_name_as_created = name;
  return 0;
}

// Standard input from the NUL device is at its end at once, as MS-DOS's own NUL gives no byte;
// some emulators' NUL gives bytes without end, and the wait would never return.
bool is_null_device(system_handle handle) {
  constexpr uint16_t null_device = character_device_flag | null_device_flag;
  dos_registers registers{0x4400, static_cast<uint16_t>(handle), 0, 0, 0, 0};
  return call_dos(registers) == 0 && (registers.dx & null_device) == null_device;
}

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  if (handle == standard_input_handle && is_null_device(handle)) {
    *count = 0;
    return 0;
  }
  dos_registers registers{0x3F00, static_cast<uint16_t>(handle), size, offset_of(buffer), 0, 0};
  error_number number = call_dos(registers);
  if (number == 0) *count = registers.ax;
  return number;
}

error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  // A write of no bytes would cut the file at its position.
  if (size == 0) {
    *count = 0;
    return 0;
  }
  dos_registers registers{0x4000, static_cast<uint16_t>(handle), size, offset_of(buffer), 0, 0};
  error_number number = call_dos(registers);
  if (number == 0) *count = registers.ax;
  return number;
}

error_number platform_close(system_handle handle) {
  return call_dos(0x3E00, static_cast<uint16_t>(handle));
}

error_number platform_delete(const char *name) {
  return call_dos(0x4100, 0, 0, offset_of(name));
}

// MS-DOS text is bytes with CR LF line ends: a lone LF is a character, a byte a column.
// The console gives a line at a time, so the wait may read a record ahead; the first Ctrl-Z ends
// the text.
text_conventions platform_text_conventions() {
  return {false, false, false, false};
}

// Never asked: the wait here reads a record ahead.
error_number platform_peek(system_handle, char *, bool *available) {
  *available = false;
  return 0;
}

bool platform_is_character_device(system_handle handle) {
  dos_registers registers{0x4400, static_cast<uint16_t>(handle), 0, 0, 0, 0};
  return call_dos(registers) == 0 && (registers.dx & character_device_flag) != 0;
}

void platform_exit(int status) {
  (void)call_dos(static_cast<uint16_t>(0x4C00 | (status & 0xFF)));
  __builtin_unreachable();
}

int platform_word_count() {
  return word_count;
}

const char *platform_word(int index) {
  return words[index];
}
