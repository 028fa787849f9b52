#ifndef KELM_CORE_KELMEXCEPTIONBASE_HH
#define KELM_CORE_KELMEXCEPTIONBASE_HH

#include <exception>
#include <string>

namespace KELM {

/** Base of the exception family whose text comes from the virtual hook
 *  `_what()`. The name identifies the thing that failed. */
class KELMExceptionBase : public std::exception {
 public:
  explicit KELMExceptionBase(const std::string& name);
  ~KELMExceptionBase() override;

  /** Returns `_what()`, dispatched virtually. Never throws. */
  const char* what() const noexcept override;

 protected:
  /** Builds the text afresh from the name: "A KELMException was thrown by '<name>'".
   *  The characters stay valid until the next call or the exception's end. */
  virtual const char* _what() const noexcept;

  /** Stores `first`, `name` and `last`, joined, as the current text and
   *  returns its characters; returns `first` alone if memory runs out. */
  const char* StoreText(const char* first, const std::string& name, const char* last) const noexcept;

  const std::string& GetName() const { return _name; }

 private:
  std::string _name;
  mutable std::string _text;  // storage for the last text built by _what()
};

}  // namespace KELM

#endif
