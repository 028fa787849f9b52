#ifndef KELM_TESTS_CONVERSION_THROWN_HH
#define KELM_TESTS_CONVERSION_THROWN_HH

#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace KELM {
namespace testing {

/** Runs `call` and returns a copy of the E it throws. Records a test failure
 *  and returns nothing if it returns normally or throws something else. */
template <typename E, typename Call>
std::optional<E> Thrown(Call&& call) {
  try {
    call();
  } catch (const E& exc) {
    return exc;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "threw another exception: " << other.what();
    return std::nullopt;
  } catch (...) {
    ADD_FAILURE() << "threw something that is not a std::exception";
    return std::nullopt;
  }
  ADD_FAILURE() << "did not throw";
  return std::nullopt;
}

}  // namespace testing
}  // namespace KELM

#endif
