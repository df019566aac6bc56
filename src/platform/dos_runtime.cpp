// SPDX-License-Identifier: MIT
// The few routines that the compiler may call in a freestanding program, for copies, clearing
// and the core's string lengths. The copies and the clearing are single string instructions,
// so that the compiler cannot turn them back into calls of themselves.
#include <stddef.h>

extern "C" {

void *memcpy(void *destination, const void *source, size_t count) {
  void *result = destination;
  asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
  return result;
}

void *memmove(void *destination, const void *source, size_t count) {
  if (destination <= source || static_cast<const char *>(source) + count <= destination)
    return memcpy(destination, source, count);
  // Overlapping with the destination above: copy from the last byte down.
  void *result = destination;
  char *last_to = static_cast<char *>(destination) + count - 1;
  const char *last_from = static_cast<const char *>(source) + count - 1;
  asm volatile("std\n\trep movsb\n\tcld"
               : "+D"(last_to), "+S"(last_from), "+c"(count)
               :
               : "memory");
  return result;
}

void *memset(void *destination, int value, size_t count) {
  void *result = destination;
  asm volatile("rep stosb" : "+D"(destination), "+c"(count) : "a"(value) : "memory");
  return result;
}

int memcmp(const void *first, const void *second, size_t count) {
  const unsigned char *left = static_cast<const unsigned char *>(first);
  const unsigned char *right = static_cast<const unsigned char *>(second);
  for (; count > 0; --count, ++left, ++right)
    if (*left != *right) return *left < *right ? -1 : 1;
  return 0;
}

size_t strlen(const char *text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

} // extern "C"
