#ifndef KELM_TESTS_SUPPORT_CASENAME_HH
#define KELM_TESTS_SUPPORT_CASENAME_HH

#include <gtest/gtest.h>

#include <string>

namespace KELM {
namespace testing {

/** Names a parameterised test after the `name` member of its case. */
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

}  // namespace testing
}  // namespace KELM

#endif
