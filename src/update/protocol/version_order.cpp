/*
 * Implements the version order by splitting each text into release parts and pre-release tokens,
 * held as views into the caller's text, then comparing them part by part without converting
 * numbers. parse drops build metadata and does the splitting. compareReleasePart and
 * comparePreToken each rank one pair of parts, and compareVersions walks both lists, padding
 * missing release parts with "0". looksLikeVersion is a separate character check that does no
 * parsing.
 */
#include "update/protocol/version_order.h"

#include <cctype>
#include <string>
#include <vector>

namespace tavrin {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int sign(int value) { return (value > 0) - (value < 0); }

// Digit strings of any length compare as numbers, without converting them (a 30-digit part
// must not overflow into a smaller one).
int compareNumbers(std::string_view a, std::string_view b) {
  // Leading zeros are dropped, so "007" equals "7", and an all-zero or empty run becomes empty, so
  // a missing number equals 0. The longer significant run is the larger number. At equal lengths,
  // text order is numeric order: "10" against "9" gives lengths 2 and 1, so 10 > 9.
  const auto significant = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  a = significant(a);
  b = significant(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

struct Version {
  std::vector<std::string_view> release;  // the dotted parts
  bool prerelease = false;                // "-" seen, even when nothing follows it
  std::vector<std::string_view> pre;      // runs of digits and of anything else
};

Version parse(std::string_view text) {
  Version v;
  // Build metadata is cut first, so a "-" inside it never starts a pre-release.
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  std::string_view release = text.substr(0, dash);
  // Only the first "-" splits the text; later dashes only separate pre-release tokens.
  if (dash != std::string_view::npos) {
    v.prerelease = true;
    const std::string_view pre = text.substr(dash + 1);
    std::size_t i = 0;
    // Dots and dashes separate tokens but never become tokens, and a run ends where digits meet
    // non-digits, so "rc10" gives "rc" and "10". A run is never empty, so comparePreToken can read
    // front().
    while (i < pre.size()) {
      if (pre[i] == '.' || pre[i] == '-') {
        ++i;
        continue;
      }
      const bool digits = isDigit(pre[i]);
      std::size_t end = i;
      while (end < pre.size() && pre[end] != '.' && pre[end] != '-' && isDigit(pre[end]) == digits) ++end;
      v.pre.push_back(pre.substr(i, end - i));
      i = end;
    }
  }
  // Always yields at least one part: an empty release gives one empty part, and "1..2" has an
  // empty middle part. An empty part has no digits and compares as 0.
  while (true) {
    const auto dot = release.find('.');
    v.release.push_back(release.substr(0, dot));
    if (dot == std::string_view::npos) break;
    release.remove_prefix(dot + 1);
  }
  return v;
}

// One release part: its leading number (none counts as 0), then any letters glued to it, which
// rank after the bare number.
int compareReleasePart(std::string_view a, std::string_view b) {
  const auto digitsOf = [](std::string_view part) {
    std::size_t n = 0;
    while (n < part.size() && isDigit(part[n])) ++n;
    return n;
  };
  // E.g. "10a" against "10": the numbers 10 and 10 tie, then the suffix "a" meets an empty suffix,
  // so the bare "10" ranks first. Non-empty suffixes compare as byte text.
  const std::size_t da = digitsOf(a), db = digitsOf(b);
  if (const int c = compareNumbers(a.substr(0, da), b.substr(0, db)); c != 0) return c;
  const std::string_view sa = a.substr(da), sb = b.substr(db);
  if (sa.empty() != sb.empty()) return sa.empty() ? -1 : 1;
  return sign(sa.compare(sb));
}

int comparePreToken(std::string_view a, std::string_view b) {
  // Two numbers compare numerically, and a number ranks before a word. Two words compare as bytes,
  // so "Beta" ranks before "alpha".
  const bool na = isDigit(a.front()), nb = isDigit(b.front());
  if (na && nb) return compareNumbers(a, b);
  if (na != nb) return na ? -1 : 1;
  return sign(a.compare(b));
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const Version x = parse(a);
  const Version y = parse(b);
  // The shorter release is padded with "0" parts, so 1.0 and 1.0.0 tie.
  const std::size_t parts = x.release.size() > y.release.size() ? x.release.size() : y.release.size();
  for (std::size_t i = 0; i < parts; ++i) {
    const std::string_view left = i < x.release.size() ? x.release[i] : "0";
    const std::string_view right = i < y.release.size() ? y.release[i] : "0";
    if (const int c = compareReleasePart(left, right); c != 0) return c;
  }
  // With equal releases, any pre-release ranks below the release, even a bare trailing "-" with no
  // tokens.
  if (x.prerelease != y.prerelease) return x.prerelease ? -1 : 1;
  const std::size_t tokens = x.pre.size() < y.pre.size() ? x.pre.size() : y.pre.size();
  for (std::size_t i = 0; i < tokens; ++i)
    if (const int c = comparePreToken(x.pre[i], y.pre[i]); c != 0) return c;
  // When all shared tokens tie, the one with fewer tokens ranks first, e.g. beta < beta.2.
  if (x.pre.size() != y.pre.size()) return x.pre.size() < y.pre.size() ? -1 : 1;
  return 0;
}

bool looksLikeVersion(std::string_view name) {
  // The unsigned char cast keeps bytes above 127 from reaching isdigit and isalnum as negative
  // values.
  if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '_') return false;
  }
  return true;
}

}  // namespace tavrin
