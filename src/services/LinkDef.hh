#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;

#pragma link C++ namespace KELM;

#pragma link C++ class KELM::TrackerRecord;
#pragma link C++ class KELM::SciFiGeometryHelper;
#pragma link C++ class KELM::Globals;
#pragma link C++ class KELM::GlobalsManager;
#pragma link C++ class KELM::Squeak;

#pragma link C++ namespace KELM::Units;

// Known to the bridge, so that Python sees its what() when a call fails.
#pragma link C++ namespace KELM::Exceptions;
#pragma link C++ class KELM::Exceptions::Exception;
#endif
