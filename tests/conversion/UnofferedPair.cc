// Must fail to compile: the factory offers no Data -> JobHeaderData
// conversion. Built only by the test that checks the build's message.
#include "conversion/ConverterFactory.hh"

KELM::JobHeaderData* ConvertToARecord(const KELM::Data* data) {
  return KELM::ConverterFactory().convert<KELM::Data, KELM::JobHeaderData>(data);
}
