/*
 * Formats text into a ring of heap strings and adds small string and number helpers. vstring does
 * the formatting, and string and int2sumbin go through it. They share the global last_string, so
 * each call moves the ring on by one slot and frees the string found there.
 */
#include "ewald/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ewald/ewald.h"

namespace ewald {

char** string_area = nullptr;
char** last_string = nullptr;

namespace {
constexpr const char* heap_area = "no heap for string_area\n";
constexpr const char* heap_slot = "no heap for string_area[i]\n";
constexpr const char* heap_string = "no heap for *last_string\n";
constexpr std::size_t localsize = 128;  // texts shorter than this are formatted once
}  // namespace

void stringinit(int, int n) {
  if (string_area) {
    for (char** s = string_area; *s; s++) std::free(*s);
    std::free(string_area);
    string_area = last_string = nullptr;
  }
  string_area = static_cast<char**>(std::calloc(std::size_t(n) + 1, sizeof(char*)));
  if (!string_area) noheap(heap_area);
  // a placeholder in every slot, so that only the end marker is null
  for (int i = 0; i < n; i++) {
    if (!(string_area[i] = static_cast<char*>(std::malloc(8)))) noheap(heap_slot);
    string_area[i][0] = '\0';
  }
  last_string = string_area;
}

char* vstring(const char* format, va_list args) {
  if (!string_area) stringinit(128, 3);
  // Stepping before writing puts the first text after a set-up in slot 1: with n = 3 the order is
  // 1, 2, 0, 1, the null end marker sending the pointer back to the start.
  last_string++;
  if (!*last_string) last_string = string_area;
  std::free(*last_string);
  *last_string = nullptr;

  va_list again;
  va_copy(again, args);
  char local[localsize];
  int len = std::vsnprintf(local, sizeof local, format, args);
  if (len < 0) {  // an encoding error: an empty text
    len = 0;
    local[0] = '\0';
  }
  char* s = static_cast<char*>(std::malloc(std::size_t(len) + 1));
  if (!s) {
    va_end(again);
    noheap(heap_string);
  }
  // A text of 127 characters and its NUL just fill local; from 128 on local holds a cut text, so
  // the whole is formatted again.
  if (std::size_t(len) >= localsize)
    std::vsnprintf(s, std::size_t(len) + 1, format, again);
  else
    std::memcpy(s, local, std::size_t(len) + 1);
  va_end(again);
  *last_string = s;
  return s;
}

char* string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* s = vstring(format, args);
  va_end(args);
  return s;
}

char* int2sumbin(int i) {
  char buf[256];  // 32 terms of at most 11 characters
  std::size_t n = 0;
  buf[0] = '\0';
  // Unsigned, so that a negative i gives its two's complement bits; all 32 set make 167 digits and
  // 32 plus signs, which fits buf.
  unsigned bits = static_cast<unsigned>(i);
  for (unsigned mask = 2147483648u; mask; mask >>= 1)
    if (bits & mask) n += std::snprintf(buf + n, sizeof buf - n, "%u+", mask);
  if (n)
    buf[n - 1] = '\0';
  else
    std::strcpy(buf, "0");
  return string("%s", buf);
}

char* strend(char* s) { return s ? s + std::strlen(s) : nullptr; }

char* strlast(char* s) { return s && *s ? s + std::strlen(s) - 1 : nullptr; }

double fmin(double a, double b) { return a < b ? a : b; }
double fmax(double a, double b) { return a > b ? a : b; }

}  // namespace ewald
