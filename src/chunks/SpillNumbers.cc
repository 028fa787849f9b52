/*
 * Picks two integer members out of raw text with a state machine, without parsing the JSON around
 * them. Scan feeds step one character at a time; step follows a quoted name, a colon, an optional
 * minus and digits, and restarts on whatever breaks that pattern. All progress is kept in fields,
 * so a piece may end anywhere, even inside a name or a number.
 */
#include "chunks/SpillNumbers.hh"

#include <limits>

namespace KELM {

namespace {

constexpr std::string_view kNames[] = {"run_number", "spill_number"};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Beyond this magnitude no digit more can give a 32-bit number.
constexpr long long kMagnitudeLimit = std::numeric_limits<int>::max() + 1LL;

}  // namespace

void SpillNumberScanner::Scan(std::string_view piece) {
  for (const char c : piece) step(c);
}

std::optional<int> SpillNumberScanner::number_of(Member member) const {
  // A member found with a value too large for an int answers with no number here.
  if (_members[member].found) return _members[member].number;
  // A number the text ends in counts; were the text to go on, the next
  // piece would continue it.
  return _state == State::kDigits && _member == member ? number_read().number : std::nullopt;
}

void SpillNumberScanner::restart(char c) {
  if (c == '"') {
    start_name();
  } else {
    _state = State::kOutside;
  }
}

void SpillNumberScanner::start_name() {
  _state = State::kName;
  _name_length = 0;
  for (bool& candidate : _candidates) candidate = true;
}

bool SpillNumberScanner::name_complete() {
  for (int member = kRun; member < kMemberCount; ++member) {
    // The length check rejects a mere beginning of a name: "run" still has a candidate but is too
    // short.
    if (_candidates[member] && kNames[member].size() == _name_length) {
      _member = static_cast<Member>(member);
      return true;
    }
  }
  return false;
}

SpillNumberScanner::Found SpillNumberScanner::number_read() const {
  Found read;
  read.found = true;
  const long long value = _negative ? -_magnitude : _magnitude;
  if (!_overflowed && value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
    read.number = static_cast<int>(value);
  }
  return read;
}

void SpillNumberScanner::step(char c) {
  switch (_state) {
    case State::kOutside:
      restart(c);
      return;
    case State::kName: {
      if (c == '"') {
        if (name_complete()) {
          _state = State::kAfterName;
          _blank_after_name = false;
        } else {
          // This quote may open the next member.
          restart(c);
        }
        return;
      }
      bool any = false;
      for (int member = kRun; member < kMemberCount; ++member) {
        const std::string_view name = kNames[member];
        _candidates[member] = _candidates[member] && _name_length < name.size() && name[_name_length] == c;
        any = any || _candidates[member];
      }
      ++_name_length;
      if (!any) restart(c);
      return;
    }
    case State::kAfterName:
      if (c == ':') {
        _state = State::kAfterColon;
      } else if (is_blank(c)) {
        _blank_after_name = true;
      } else if (_blank_after_name) {
        restart(c);
      } else {
        // The name's closing quote may open the next name, c its first letter.
        start_name();
        step(c);
      }
      return;
    case State::kAfterColon:
      if (is_blank(c)) return;
      _negative = c == '-';
      _magnitude = 0;
      _overflowed = false;
      if (_negative) {
        _state = State::kAfterMinus;
      } else if (is_digit(c)) {
        _state = State::kDigits;
        _magnitude = c - '0';
      } else {
        restart(c);
      }
      return;
    case State::kAfterMinus:
      if (is_digit(c)) {
        _state = State::kDigits;
        _magnitude = c - '0';
      } else {
        restart(c);
      }
      return;
    case State::kDigits:
      if (is_digit(c)) {
        // Testing before multiplying keeps long long from overflowing. 2147483648 is still let
        // through, as its negative is a valid int; number_read makes the exact range check.
        if (_magnitude > kMagnitudeLimit) {
          _overflowed = true;
        } else {
          _magnitude = _magnitude * 10 + (c - '0');
        }
        return;
      }
      // Only the first value is kept, even one that did not fit; a later duplicate changes
      // nothing.
      if (!_members[_member].found) _members[_member] = number_read();
      // The character that ends the number may itself be a quote that opens a name.
      restart(c);
      return;
  }
}

}  // namespace KELM
