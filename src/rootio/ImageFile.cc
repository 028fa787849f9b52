#include "rootio/ImageFile.hh"

#include "TError.h"
#include "core/Exception.hh"
#include "rootio/RootErrorCapture.hh"

namespace KELM {

namespace {

// Restores ROOT's message threshold on leaving a scope.
class IgnoreLevelGuard {
 public:
  explicit IgnoreLevelGuard(Int_t level) : _saved(gErrorIgnoreLevel) { gErrorIgnoreLevel = level; }
  ~IgnoreLevelGuard() { gErrorIgnoreLevel = _saved; }
  IgnoreLevelGuard(const IgnoreLevelGuard&) = delete;
  IgnoreLevelGuard& operator=(const IgnoreLevelGuard&) = delete;

 private:
  Int_t _saved;
};

}  // namespace

void SaveImage(const TObject& object, const std::string& path) {
  RootErrorCapture capture;
  {
    // Not the notice that the file "has been created", but every error.
    IgnoreLevelGuard notices_dropped(kWarning);
    object.SaveAs(path.c_str());
  }
  if (capture.HasError()) throw Exceptions::Exception(Exceptions::recoverable, capture.GetCause(), "KELM::SaveImage");
}

}  // namespace KELM
