#ifndef KELM_FRAMEWORK_MAPBASEHANDLEEXCEPTION_INL_HH
#define KELM_FRAMEWORK_MAPBASEHANDLEEXCEPTION_INL_HH

#include "framework/Exception.hh"

namespace KELM {

// Temporary: error handling lands with the converter factory.
template <typename T>
void MapBase<T>::HandleException(T**, std::exception*, std::string) const {
  throw Exceptions::Exception(Exceptions::recoverable, "HandleException is not available yet",
                              "MapBase::HandleException");
}

}  // namespace KELM

#endif
