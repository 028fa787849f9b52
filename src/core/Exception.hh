#ifndef KELM_CORE_EXCEPTION_HH
#define KELM_CORE_EXCEPTION_HH

#include <exception>
#include <string>

namespace KELM {
namespace Exceptions {

/** Severity of a framework exception. Every raise in this system uses
 *  `recoverable` (value 0). */
enum exceptionLevel { recoverable = 0, nonRecoverable = 1 };

/** The framework's general exception: a level, a message saying what went
 *  wrong and a location naming the raising operation ("Class::operation").
 *  The constructor records a stack trace of the throw site. */
class Exception : public std::exception {
 public:
  /** Builds the exception; `what()` then reads "<message> (at <location>)". */
  Exception(exceptionLevel level, std::string message, std::string location);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  /** Releases the what() buffer, then the texts. */
  ~Exception() override;

  /** The buffer prepared by the constructor; the same pointer on every call. */
  const char* what() const noexcept override;

  const std::string& GetMessage() const { return _message; }
  const std::string& GetLocation() const { return _location; }
  /** A readable trace of the frames that led to the throw, each on a line
   *  of its own: every frame starts with a new line, so that the trace can
   *  follow a heading directly ("Stack trace:" then the frames). */
  std::string GetStackTrace() const { return _stacktrace; }
  exceptionLevel GetErrorLevel() const { return _level; }

 private:
  void MakeWhat();

  std::string _message;
  std::string _location;
  std::string _stacktrace;
  char* _what = nullptr;
  exceptionLevel _level;
};

}  // namespace Exceptions
}  // namespace KELM

#endif
