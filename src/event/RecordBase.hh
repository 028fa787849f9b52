#ifndef KELM_EVENT_RECORDBASE_HH
#define KELM_EVENT_RECORDBASE_HH

#include <string>

#include "TObject.h"

namespace KELM {

/** Common payload of the job, run and image records that travel beside the
 *  spills: the run they belong to, a time stamp (seconds since the epoch)
 *  and a free-form description. */
class RecordBase : public TObject {
 public:
  RecordBase() = default;
  ~RecordBase() override = default;

  int GetRunNumber() const { return _run_number; }
  void SetRunNumber(int run) { _run_number = run; }
  long long GetTimeStamp() const { return _time_stamp; }
  void SetTimeStamp(long long seconds) { _time_stamp = seconds; }
  const std::string& GetDescription() const { return _description; }
  void SetDescription(const std::string& description) { _description = description; }

 private:
  int _run_number = 0;
  long long _time_stamp = 0;
  std::string _description;

  ClassDefOverride(RecordBase, 1)
};

}  // namespace KELM

#endif
