#pragma once

// The blocks of a test program's SQL script: the text between lines reading
// "--;;", each line kept with its line break.
#include <istream>
#include <string>
#include <vector>

inline std::vector<std::string> script_blocks(std::istream& in) {
  std::vector<std::string> blocks(1);
  for (std::string line; std::getline(in, line);) {
    if (line == "--;;") {
      blocks.emplace_back();
      continue;
    }
    blocks.back() += line;
    blocks.back() += '\n';
  }
  return blocks;
}
