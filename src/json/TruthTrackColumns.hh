#ifndef KELM_JSON_TRUTHTRACKCOLUMNS_HH
#define KELM_JSON_TRUTHTRACKCOLUMNS_HH

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace KELM {

/** The track lines of a truth file (docs/truth-format.md) as columns, one
 *  entry per track, read by the fast parser: what KELM.validation.compare's
 *  TruthColumns holds, in the same order and with the same values.
 *
 *  Only lines that are plainly good track records are taken: a JSON object
 *  in valid UTF-8 that names its track with integers (64 bits at most;
 *  above that the numbers are held at the largest 64-bit one, as the
 *  columns hold them), a known track list, an event and a position of at
 *  least 0, an integer tracker, and a state of as many finite numbers as
 *  its list's states have. Any other line is refused, and so is a line
 *  whose object names a member that is read twice or a number the fast
 *  parser cannot hold exactly: such lines are for the truth file's own
 *  reader, which names what is wrong or reads what the fast parser does
 *  not. */
class TruthTrackColumns {
 public:
  /** The entries per track of the state and of the fit columns. */
  static constexpr std::size_t kWidth = 5;

  TruthTrackColumns();
  ~TruthTrackColumns();
  TruthTrackColumns(const TruthTrackColumns&) = delete;
  TruthTrackColumns& operator=(const TruthTrackColumns&) = delete;

  /** Appends the track of line `number`, whose text is `line`; false, with
   *  nothing appended, when the line is refused. */
  bool Append(long number, std::string_view line);
  /** The number of tracks appended. */
  std::size_t Size() const { return line.size(); }

  /** The line of the truth file, the members that name the track
   *  (track_list as a TrackList value), the tracker and the charge (the
   *  integer charge of a helical track, else 0). */
  std::vector<std::int64_t> line, run, spill, event, track_list, track_index, tracker, charge;
  /** kWidth per track, NaN-padded: the true state, and the true fit
   *  parameters (helix: centre_x, centre_y, radius, sz_intercept,
   *  sz_slope; line: x, dx_dz, y, dy_dz), NaN where the record gives none
   *  (a member that is no number; true and false are 1 and 0). */
  std::vector<double> state, fit;

 private:
  struct Parser;
  std::unique_ptr<Parser> _parser;
};

}  // namespace KELM

#endif
