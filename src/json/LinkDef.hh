#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;

#pragma link C++ namespace KELM;

#pragma link C++ function KELM::DataToJsonText;
#pragma link C++ function KELM::DataFromJsonText;
#endif
