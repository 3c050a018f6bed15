// What the built-in map means: the SDM630 values the README tells operators
// about, each with its name, unit and address, and nothing else; two-register
// values that never overlap; no name twice, since a name is an InfluxDB field.
#include "modbus/meter_maps.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "support/paths.h"

namespace quillmar {
namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows "| address | name | unit |" of the README's table of the map.
std::map<uint16_t, regInfo> mapInTheReadme() {
  auto readme = readWholeFile(testing::sourcePath("README.md"));
  if (!readme) throw std::runtime_error(readme.error().message());
  const auto section = readme->find("### The built-in SDM630 map");
  if (section == std::string::npos) throw std::runtime_error("README: no SDM630 map section");
  constexpr std::string_view kHeader = "| address | name | unit |\n|---|---|---|\n";
  const auto header = readme->find(kHeader, section);
  if (header == std::string::npos) throw std::runtime_error("README: no SDM630 map table");

  std::map<uint16_t, regInfo> rows;
  std::istringstream table(readme->substr(header + kHeader.size()));
  for (std::string line; std::getline(table, line) && line.starts_with('|');) {
    std::vector<std::string> cells;
    std::istringstream cellStream(line.substr(1));
    for (std::string cell; std::getline(cellStream, cell, '|');) cells.push_back(trimmed(cell));
    if (cells.size() != 3) throw std::runtime_error("README: bad SDM630 map row: " + line);
    const auto address = static_cast<uint16_t>(std::stoul(cells[0]));
    if (!rows.emplace(address, regInfo{cells[1], cells[2]}).second) {
      throw std::runtime_error("README: address twice in the SDM630 map: " + cells[0]);
    }
  }
  return rows;
}

TEST(Sdm630, HoldsExactlyTheValuesTheReadmeLists) {
  const std::map<uint16_t, regInfo> listed = mapInTheReadme();
  EXPECT_EQ(listed.size(), 57u);
  for (const auto& [address, info] : listed) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(sdm630.contains(address)) << info.Name;
    EXPECT_EQ(sdm630.at(address).Name, info.Name);
    EXPECT_EQ(sdm630.at(address).Unit, info.Unit);
  }
  for (const auto& [address, info] : sdm630) {
    EXPECT_TRUE(listed.contains(address)) << "not in the README: " << address << " " << info.Name;
  }
}

TEST(Sdm630, TwoRegisterValuesThatNeverOverlapAndNamesThatDiffer) {
  std::set<std::string> names;
  for (const auto& [address, info] : sdm630) {
    SCOPED_TRACE(address);
    // Every value takes two registers: at even addresses no two overlap.
    EXPECT_EQ(address % 2, 0);
    EXPECT_FALSE(info.Name.empty());
    EXPECT_TRUE(names.insert(info.Name).second) << "a second " << info.Name;
  }
}

}  // namespace
}  // namespace quillmar
