#ifndef KELM_CHUNKS_SPILLNUMBERS_HH
#define KELM_CHUNKS_SPILLNUMBERS_HH

#include <cstddef>
#include <optional>
#include <string_view>

namespace KELM {

/** The run and spill numbers that the JSON text of a spill gives, found the
 *  way kelm-seed finds them in text it cannot read as a spill, or may not
 *  read at all (a line above the maximum spill size): the first member
 *  "run_number" and the first member "spill_number" whose value is an
 *  integer, that is the name in quotes, blanks (space, tab, line feed,
 *  carriage return, form feed, vertical tab), a colon, blanks, a minus sign
 *  or none, and digits. Wherever the member stands, nested or not, and
 *  whatever text is around it.
 *
 *  The text can be given in pieces, each where the last one ended (the
 *  pieces of one long line read in blocks): what is found is what the whole
 *  text gives. */
class SpillNumberScanner {
 public:
  /** Scans the next piece of the text. */
  void Scan(std::string_view piece);

  /** The run number, when a member gave one that fits the 32 bits of a
   *  spill's numbers (the first member counts, whatever its value). */
  std::optional<int> RunNumber() const { return number_of(kRun); }
  /** The spill number, likewise. */
  std::optional<int> SpillNumber() const { return number_of(kSpill); }

 private:
  enum Member { kRun, kSpill, kMemberCount };
  // Where the scan stands in a member that may be a number member.
  enum class State { kOutside, kName, kAfterName, kAfterColon, kAfterMinus, kDigits };

  struct Found {
    bool found = false;
    std::optional<int> number;
  };

  void step(char c);
  // Begins a member at c if c is a quote.
  void restart(char c);
  void start_name();
  // True when the name read so far is one of the two; it is then _member.
  bool name_complete();
  // The number read so far, as a member's value; a text may end in it.
  Found number_read() const;
  std::optional<int> number_of(Member member) const;

  State _state = State::kOutside;
  // Characters of the name matched so far, and which names are still possible.
  std::size_t _name_length = 0;
  bool _candidates[kMemberCount] = {};
  Member _member = kRun;
  // A blank after the name's closing quote: that quote opens no name then.
  bool _blank_after_name = false;
  bool _negative = false;
  // The digits' value while it fits, and whether it did.
  long long _magnitude = 0;
  bool _overflowed = false;
  Found _members[kMemberCount];
};

}  // namespace KELM

#endif
