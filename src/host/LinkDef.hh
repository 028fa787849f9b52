#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;

#pragma link C++ namespace KELM;

#pragma link C++ class KELM::ThreeVector+;
#pragma link C++ class KELM::SciFiHelicalPRTrack+;
#pragma link C++ class KELM::SciFiStraightPRTrack+;
#pragma link C++ class KELM::SciFiSeed+;
#pragma link C++ class KELM::SciFiEvent+;
#pragma link C++ class KELM::ReconEvent+;
#pragma link C++ class KELM::Spill+;
#pragma link C++ class KELM::Data+;
#pragma link C++ class KELM::RecordBase+;
#pragma link C++ class KELM::JobHeaderData+;
#pragma link C++ class KELM::JobFooterData+;
#pragma link C++ class KELM::RunHeaderData+;
#pragma link C++ class KELM::RunFooterData+;
#pragma link C++ class KELM::ImageData+;

#pragma link C++ class std::vector<KELM::SciFiHelicalPRTrack*>+;
#pragma link C++ class std::vector<KELM::SciFiStraightPRTrack*>+;
#pragma link C++ class std::vector<KELM::SciFiSeed*>+;
#pragma link C++ class std::vector<KELM::ReconEvent*>+;
#pragma link C++ class std::map<std::string, std::vector<std::string>>+;

#pragma link C++ class KELM::SeedTable;
#pragma link C++ class KELM::RunFileWriter;

#pragma link C++ function KELM::DataToJsonText;
#pragma link C++ function KELM::DataFromJsonText;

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
