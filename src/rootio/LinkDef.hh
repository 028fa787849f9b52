#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;

#pragma link C++ namespace KELM;

#pragma link C++ enum KELM::SeedFlag::Bit;
#pragma link C++ class KELM::SeedTable;
#pragma link C++ class KELM::RunFileWriter;
#pragma link C++ class KELM::RunFileMerger;
#pragma link C++ function KELM::SaveImage;
#endif
