#ifndef KELM_SERVICES_CPPERRORHANDLER_HH
#define KELM_SERVICES_CPPERRORHANDLER_HH

#include <exception>
#include <string>

#include <json/value.h>

namespace KELM {

/** Writes error records into the JSON form of a spill. */
class CppErrorHandler {
 public:
  virtual ~CppErrorHandler() = default;

  /** The process-wide handler; never null. */
  static CppErrorHandler* getInstance();

  /** Appends one message built from `exc.what()` to the list
   *  `doc["errors"][class_name]` and returns the document; earlier errors
   *  are kept. */
  virtual Json::Value HandleStdExc(Json::Value doc, std::exception& exc, std::string class_name);

  /** Test seam: makes `handler` (not owned) the process-wide handler until
   *  the next call; null restores the built-in one. Returns the previous. */
  static CppErrorHandler* SetInstanceForTesting(CppErrorHandler* handler);
};

}  // namespace KELM

#endif
