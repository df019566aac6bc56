// SPDX-License-Identifier: MIT
// ROOMTEST.COM: the DOS room's own checks, inside DOS, over the room with this run() in place
// of the tool's. The first word picks the check:
//   words      shows the words of the command tail, each in brackets;
//   device     lets a stand-in for DOS raise critical errors the way DOS does, and checks the
//              handler's answer and the error number the failing call gives;
//   23         raises the break interrupt the way DOS does on Ctrl-C: the program must end
//              with 255. (DOSBox hands a Ctrl-C from the keyboard to the reading program as a
//              character and raises no break, so the break cannot be shown from the keyboard.)
//   replace    puts AUXI in the place of NOTES.TXT, both made by the test, through a stand-in
//              that logs the calls and says NOTES.TXT is read-only and hidden, and checks what
//              the room asks of DOS: DOSBox keeps no attributes of its own and has no cache that
//              a disk reset would write out, so neither can be seen from its files.
// It ends with the number of failed checks as its status.
#include "platform/platform.h"
#include "run/run.h"

extern "C" {
// The stand-in's settings and findings, reached through CS as in the handler.
volatile uint16_t room_device_code;   // DI for the handler, or no_handler_call
volatile uint16_t room_dos_error;     // the error the stand-in's call returns
volatile uint8_t room_handler_answer; // AL as the handler left it
volatile uint8_t room_registers_kept; // 1 when the handler changed nothing but AL
volatile uint16_t room_previous_dos[2];
void room_stand_in_dos();
// The recording stand-in's log: AX, CX and DX of each call, and the attributes it answers.
constexpr uint16_t room_log_capacity = 32;
volatile uint16_t room_call_count;
volatile uint16_t room_call_ax[room_log_capacity];
volatile uint16_t room_call_cx[room_log_capacity];
volatile uint16_t room_call_dx[room_log_capacity];
volatile uint16_t room_target_attributes;
void room_recording_dos();
}

// For a write on the test handle, the stand-in does what DOS does on a device error: it calls
// interrupt 24h on registers and segments that are not the program's, then fails the call.
// Every other call goes on to DOS.
asm(R"(
    .text
room_stand_in_dos:
    cmpb $0x40, %ah
    jne 9f
    cmpw $0x7777, %bx
    jne 9f
    pushaw
    pushw %ds
    pushw %es
    cmpw $0xFFFF, %cs:room_device_code
    je 2f
    movw %cs:room_device_code, %di
    orw $0xA500, %di
    movw $0x3F02, %ax
    movw $0x1234, %bx
    movw $0x5678, %cx
    movw $0x9ABC, %dx
    movw $0x0040, %si
    movw %si, %ds
    movw %si, %es
    xorw %si, %si
    movw $0x0101, %bp
    int $0x24
    movb %al, %cs:room_handler_answer
    movb $0, %cs:room_registers_kept
    cmpb $0x3F, %ah
    jne 2f
    cmpw $0x1234, %bx
    jne 2f
    cmpw $0x5678, %cx
    jne 2f
    cmpw $0x9ABC, %dx
    jne 2f
    testw %si, %si
    jne 2f
    cmpw $0x0101, %bp
    jne 2f
    movw %cs:room_device_code, %ax
    orw $0xA500, %ax
    cmpw %ax, %di
    jne 2f
    movw %ds, %ax
    cmpw $0x0040, %ax
    jne 2f
    movw %es, %ax
    cmpw $0x0040, %ax
    jne 2f
    movb $1, %cs:room_registers_kept
2:  popw %es
    popw %ds
    popaw
    movw %cs:room_dos_error, %ax
    pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)
    popw %bp
    iretw
9:  ljmpw *%cs:room_previous_dos
)");

// Logs every call, up to room_log_capacity, and passes it on to DOS, but answers the query of a
// file's attributes itself.
static_assert(room_log_capacity == 32, "the bound in the stand-in's comparison below");
asm(R"(
    .text
room_recording_dos:
    pushw %bx
    movw %cs:room_call_count, %bx
    cmpw $32, %bx
    jae 1f
    incw %cs:room_call_count
    shlw $1, %bx
    movw %ax, %cs:room_call_ax(%bx)
    movw %cx, %cs:room_call_cx(%bx)
    movw %dx, %cs:room_call_dx(%bx)
1:  popw %bx
    cmpw $0x4300, %ax
    jne 9f
    movw %cs:room_target_attributes, %cx
    pushw %bp
    movw %sp, %bp
    andw $0xFFFE, 6(%bp)
    popw %bp
    iretw
9:  ljmpw *%cs:room_previous_dos
)");

namespace {

constexpr system_handle test_handle = 0x7777;
constexpr uint16_t no_handler_call = 0xFFFF;
constexpr uint16_t failed_by_handler = 0x83;
constexpr uint8_t answer_fail = 3;

int failures;

void show(const char *text) {
  uint16_t placed = 0;
  // A check that cannot be shown is still counted in the status.
  (void)platform_write(standard_output_handle, text, static_cast<uint16_t>(__builtin_strlen(text)),
                       &placed);
}

void show_number(uint32_t value) {
  char digits[12];
  int length = 0;
  do {
    digits[sizeof digits - 1 - ++length] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  digits[sizeof digits - 1] = 0;
  show(&digits[sizeof digits - 1 - length]);
}

void check(bool passed, const char *what) {
  show(passed ? "ok   " : "FAIL ");
  show(what);
  show("\r\n");
  if (!passed) ++failures;
}

uint16_t offset_of(const void *address) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(address));
}

void take_interrupt_21h(void (*stand_in)() = room_stand_in_dos) {
  uint32_t bx = 0, es = 0;
  uint32_t ax = 0x3521;
  asm volatile("int $0x21\n\tmovw %%es, %w2\n\tpushw %%ds\n\tpopw %%es"
               : "+a"(ax), "+b"(bx), "=r"(es)
               :
               : "memory");
  room_previous_dos[0] = static_cast<uint16_t>(bx);
  room_previous_dos[1] = static_cast<uint16_t>(es);
  asm volatile("int $0x21"
               :
               : "a"(0x2521), "d"(offset_of(reinterpret_cast<const void *>(stand_in)))
               : "memory");
}

void give_back_interrupt_21h() {
  asm volatile("pushw %%ds\n\tmovw %w1, %%ds\n\tint $0x21\n\tpopw %%ds"
               :
               : "a"(0x2521), "r"(static_cast<uint32_t>(room_previous_dos[1])),
                 "d"(static_cast<uint32_t>(room_previous_dos[0]))
               : "memory");
}

struct device_case {
  uint16_t device_code; // or no_handler_call
  uint16_t dos_error;   // what the failed call returns in AX
  error_number expected;
  const char *what;
};

constexpr device_case device_cases[] = {
    {0, failed_by_handler, 150, "write-protected disk: handler answers fail, error 150"},
    {2, failed_by_handler, 152, "drive not ready: error 152"},
    {10, failed_by_handler, 160, "write fault: error 160"},
    {12, failed_by_handler, 162, "general failure: error 162"},
    {2, 5, 152, "the handler's code wins over the call's own number"},
    {no_handler_call, 21, 152, "DOS's not-ready number 21 without the handler: error 152"},
    {no_handler_call, 31, 162, "DOS's general-failure number 31 without the handler: error 162"},
    {no_handler_call, failed_by_handler, 162, "failed by a handler not ours: error 162"},
    {no_handler_call, 5, 5, "a refusal keeps DOS's number: error 5"},
};

void check_device_errors() {
  take_interrupt_21h();
  for (const device_case &test : device_cases) {
    room_device_code = test.device_code;
    room_dos_error = test.dos_error;
    room_handler_answer = 0;
    room_registers_kept = 0;
    uint16_t placed = 0xBEEF;
    error_number number = platform_write(test_handle, "x", 1, &placed);
    give_back_interrupt_21h();
    check(number == test.expected, test.what);
    if (number != test.expected) {
      show("     error number ");
      show_number(number);
      show("\r\n");
    }
    check(placed == 0xBEEF, "  a failed write leaves the count unset");
    if (test.device_code != no_handler_call) {
      check(room_handler_answer == answer_fail, "  the handler answers fail (3)");
      check(room_registers_kept == 1, "  the handler changes nothing but AL, without our DS");
    }
    take_interrupt_21h();
  }
  give_back_interrupt_21h();
  system_handle handle = -1;
  check(platform_open_for_reading("NOSUCH.XYZ", &handle) == 2,
        "a later failure is its own (2), not the last device error");
}

// The first logged call from index on that has this AX (and DX, unless any_dx), or the count.
constexpr uint16_t any_dx = 0xFFFF;
uint16_t find_call(uint16_t from, uint16_t ax, uint16_t dx = any_dx) {
  for (uint16_t index = from; index < room_call_count; ++index)
    if (room_call_ax[index] == ax && (dx == any_dx || room_call_dx[index] == dx)) return index;
  return room_call_count;
}

// The result takes the target's read-only, hidden and archive attributes once it holds the
// target's name; the backup is made deletable before it goes; the disk reset comes last.
void check_replacement() {
  static const char result[] = "AUXI";
  static const char target[] = "NOTES.TXT";
  constexpr uint16_t read_only_hidden_archive = 0x23;
  room_call_count = 0;
  room_target_attributes = read_only_hidden_archive;
  take_interrupt_21h(room_recording_dos);
  error_number number = platform_replace(result, target);
  // The vector's giving back goes through the stand-in too; it is no call of the room's.
  const uint16_t room_calls = room_call_count;
  give_back_interrupt_21h();
  room_call_count = room_calls;
  check(number == 0, "the replacement succeeds");
  check(room_call_count < room_log_capacity, "  every call is logged");
  const uint16_t placed = find_call(0, 0x5600, offset_of(result));
  const uint16_t carried = find_call(placed, 0x4301, offset_of(target));
  check(carried < room_call_count && room_call_cx[carried] == read_only_hidden_archive,
        "  the result takes the target's attributes once it holds its name");
  const uint16_t deleted = find_call(placed, 0x4100);
  const uint16_t backup = deleted < room_call_count ? room_call_dx[deleted] : any_dx;
  const uint16_t cleared = find_call(placed, 0x4301, backup);
  check(deleted < room_call_count && backup != offset_of(target) && cleared < deleted &&
            room_call_cx[cleared] == 0,
        "  the backup's attributes are cleared before it is deleted");
  check(deleted < room_call_count && room_call_count == deleted + 2 &&
            room_call_ax[deleted + 1] == 0x0D00,
        "  the disk is reset last, once the backup is gone");
}

void show_words() {
  for (int index = 0; index < platform_word_count(); ++index) {
    show("[");
    show(platform_word(index));
    show("]");
  }
  show("\r\n");
}

void raise_break() {
  show("breaking\r\n");
  asm volatile("int $0x23" : : : "memory");
  check(false, "the break handler returned");
}

bool is(const char *word, const char *expected) {
  while (*word != 0 && *word == *expected) ++word, ++expected;
  return *word == *expected;
}

} // namespace

void run() {
  const char *mode = platform_word_count() > 0 ? platform_word(0) : "";
  if (is(mode, "words"))
    show_words();
  else if (is(mode, "device"))
    check_device_errors();
  else if (is(mode, "23"))
    raise_break();
  else if (is(mode, "replace"))
    check_replacement();
  else
    check(false, "a known check word: words, device, 23 or replace");
  platform_exit(failures);
}
