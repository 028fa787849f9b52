#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;

#pragma link C++ namespace KELM;

#pragma link C++ class KELM::ThreeVector + ;
#pragma link C++ class KELM::SciFiHelicalPRTrack + ;
#pragma link C++ class KELM::SciFiStraightPRTrack + ;
#pragma link C++ class KELM::SciFiSeed + ;
#pragma link C++ class KELM::SciFiEvent + ;
// Tracks streamed into an event's lists are held by them from then on.
// clang-format off
#pragma read sourceClass="KELM::SciFiEvent" targetClass="KELM::SciFiEvent" version="[1-]" \
    source="" target="" code="{ newObj->hold_read_tracks(); }"
// clang-format on
#pragma link C++ class KELM::ReconEvent + ;
#pragma link C++ class KELM::Spill + ;
#pragma link C++ class KELM::Data + ;
#pragma link C++ class KELM::RecordBase + ;
#pragma link C++ class KELM::JobHeaderData + ;
#pragma link C++ class KELM::JobFooterData + ;
#pragma link C++ class KELM::RunHeaderData + ;
#pragma link C++ class KELM::RunFooterData + ;
#pragma link C++ class KELM::ImageData + ;

#pragma link C++ class std::vector < KELM::SciFiHelicalPRTrack*> + ;
#pragma link C++ class std::vector < KELM::SciFiStraightPRTrack*> + ;
#pragma link C++ class std::vector < KELM::SciFiSeed*> + ;
#pragma link C++ class std::vector < KELM::ReconEvent*> + ;
#pragma link C++ class std::map < std::string, std::vector < std::string>> + ;

#endif
