// The floor of a JSON lines run: reads spills line by line, seeds each with
// the map's process and writes it back as a JSON line (non-finite numbers
// bare), with nothing between: no chunks, no digest, no Python.
//
//   json_lines_floor CONFIG_JSON INPUT OUTPUT
//
// For spills that come out without an error record (the tool adds notes to
// those), kelm-seed's output for the same input and configuration is byte
// for byte this program's; bench/compare.py checks that before it times them.
#include <cstddef>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"
#include "core/Exception.hh"
#include "json/SpillJsonText.hh"
#include "json/SpillJsonWriter.hh"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: json_lines_floor CONFIG_JSON INPUT OUTPUT\n";
    return 2;
  }
  std::ifstream input(argv[2], std::ios::binary);
  std::ofstream output(argv[3], std::ios::binary);
  if (!input || !output) {
    std::cerr << "json_lines_floor: cannot open " << (input ? argv[3] : argv[2]) << "\n";
    return 1;
  }
  try {
    KELM::MapCppTrackerPRFullSeed map;
    map.birth(argv[1]);
    // The lines are written in blocks, as kelm-seed writes a part file.
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    std::string line;
    std::string block;
    while (std::getline(input, line)) {
      if (line.empty()) continue;
      const std::unique_ptr<KELM::Data> data(KELM::DataFromJsonText(line));
      map.process(data.get());
      KELM::AppendSpillText(*data, KELM::JsonNonFinite::bare, block);
      block += '\n';
      if (block.size() >= kBlock) {
        output.write(block.data(), static_cast<std::streamsize>(block.size()));
        block.clear();
      }
    }
    output.write(block.data(), static_cast<std::streamsize>(block.size()));
    map.death();
  } catch (const KELM::Exceptions::Exception& exc) {
    std::cerr << "json_lines_floor: " << exc.GetMessage() << "\n";
    return 1;
  }
  output.close();
  return output ? 0 : 1;
}
