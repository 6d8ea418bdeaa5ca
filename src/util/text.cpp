/*
 * ASCII-only text helpers: case folding and comparison, trimming white space, number formatting
 * and parsing, quoting for messages, splitting paths at either slash, and a UTF-8 decoder that
 * steps one code point at a time. Bytes of 0x80 and above pass through the case helpers unchanged,
 * so UTF-8 text survives them.
 */
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace gb {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // Strings of different lengths are never equal, since folding changes no byte count.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// fmt prints the shortest text that reads back as the same double, so 25.0 gives "25".
std::string shortNum(double v) { return fmt::format("{}", v); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned so bytes of 0x80 and above are not read as controls and pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Remaining control bytes print as two hex digits, e.g. 0x01 as \x01 and DEL as \x7f.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool readNumberText(std::string_view s, double& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars rejects a leading '+', spaces and trailing text; "inf" and "nan" parse but fail the
  // finite test, and "-0" passes because -0.0 is not below 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

double envSeconds(const char* name, double fallback) {
  if (const char* s = std::getenv(name)) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    // strtod skips leading spaces and stops at trailing text, so "5s" gives 5; zero, negatives and
    // NaN fail the test and give `fallback`.
    if (end != s && v > 0) return v;
  }
  return fallback;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view pathBase(std::string_view path) {
  // "a/b\\c.mp4" gives "c.mp4"; a path ending in a slash gives an empty string.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view pathExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t sep = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "dir.v/file" has no extension, while
  // "x.tar.gz" gives ".gz".
  if (sep != std::string_view::npos && sep > dot) return {};
  return path.substr(dot);
}

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0]);
  return s;
}

char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4; continuation bytes and 0xF8 and above give 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  // An invalid lead byte, or a sequence cut short by the end of the string, yields U+FFFD and
  // skips just the one byte.
  if (len == 0 || i + size_t(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07 for 4.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char d = byte(i + size_t(k));
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // Smallest code point each length may encode: C0 80 decodes to 0, below 0x80, so that overlong
  // form gives U+FFFD.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += size_t(len);
  return cp;
}

}  // namespace gb
