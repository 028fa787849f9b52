#ifndef KELM_ROOTIO_WRITEFAILURE_HH
#define KELM_ROOTIO_WRITEFAILURE_HH

#include <string>

namespace KELM {

/** How writing one file at a path fails: the first failure is kept, as
 *  one line "cannot write PATH: CAUSE", and thrown as
 *  Exceptions::Exception, at the location of each call that meets it, by
 *  every later call too. */
class WriteFailure {
 public:
  explicit WriteFailure(std::string path);

  const std::string& GetPath() const { return _path; }
  /** True once a failure is recorded. */
  bool Happened() const { return !_message.empty(); }
  /** Records `cause`, unless a failure came before, and throws the first. */
  [[noreturn]] void Fail(const std::string& cause, const char* location);
  /** Throws the failure recorded. */
  [[noreturn]] void Raise(const char* location) const;

 private:
  std::string _path;
  std::string _message;
};

}  // namespace KELM

#endif
