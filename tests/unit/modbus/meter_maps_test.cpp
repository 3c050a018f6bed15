// What the built-in maps mean: each model's values as the README tells
// operators about them, with the maker's document named beside the table, and
// nothing else; two-register values that never overlap; no name twice, since a
// name is an InfluxDB field; presets that read what a user of the meter logs in
// as few requests as the meter takes.
#include "modbus/meter_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// One "#### SDM120, SDM220, SDM230" part of the README's map section: its text
// and its table of "| address | hex | name | unit |" rows.
struct ReadmeMap {
  std::string text;
  RegisterMap rows;
};

RegisterMap tableOf(const std::string& text, const std::string& heading) {
  constexpr std::string_view kHeader = "| address | hex | name | unit |\n|---|---|---|---|\n";
  const auto header = text.find(kHeader);
  if (header == std::string::npos) throw std::runtime_error("README: no table for " + heading);
  RegisterMap rows;
  std::istringstream table(text.substr(header + kHeader.size()));
  for (std::string line; std::getline(table, line) && line.starts_with('|');) {
    std::vector<std::string> cells;
    std::istringstream cellStream(line.substr(1));
    for (std::string cell; std::getline(cellStream, cell, '|');) cells.push_back(trimmed(cell));
    if (cells.size() != 4) throw std::runtime_error("README: bad map row: " + line);
    const auto address = static_cast<uint16_t>(std::stoul(cells[0]));
    if (std::stoul(cells[1], nullptr, 16) != address) {
      throw std::runtime_error("README: decimal and hex differ: " + line);
    }
    if (!rows.emplace(address, regInfo{cells[2], cells[3]}).second) {
      throw std::runtime_error("README: address twice in " + heading + ": " + cells[0]);
    }
  }
  return rows;
}

// The README's maps by model name.
std::map<std::string, ReadmeMap> mapsInTheReadme() {
  auto readme = readWholeFile(testing::sourcePath("README.md"));
  if (!readme) throw std::runtime_error(readme.error().message());
  auto section = readme->find("### The built-in meter maps");
  if (section == std::string::npos) throw std::runtime_error("README: no meter map section");
  const auto sectionEnd = readme->find("\n### ", section + 1);
  const std::string maps = readme->substr(section, sectionEnd - section);

  std::map<std::string, ReadmeMap> byModel;
  for (auto at = maps.find("\n#### "); at != std::string::npos;) {
    const auto next = maps.find("\n#### ", at + 1);
    const std::string part = maps.substr(at + 6, next == std::string::npos ? next : next - at - 6);
    const std::string heading = part.substr(0, part.find('\n'));
    ReadmeMap map{part, tableOf(part, heading)};
    std::istringstream names(heading);
    for (std::string name; std::getline(names, name, ',');) byModel[trimmed(name)] = map;
    at = next;
  }
  return byModel;
}

TEST(MeterMaps, EachModelHoldsExactlyWhatTheReadmeListsBesideItsSource) {
  const std::map<std::string, ReadmeMap> readme = mapsInTheReadme();
  EXPECT_EQ(readme.size(), meterModels().size());
  for (const MeterModel& model : meterModels()) {
    SCOPED_TRACE(std::string(model.name));
    auto listed = readme.find(std::string(model.name));
    ASSERT_NE(listed, readme.end());
    EXPECT_NE(listed->second.text.find(model.source), std::string::npos)
        << "the README does not name " << model.source;
    for (const auto& [address, info] : listed->second.rows) {
      SCOPED_TRACE(address);
      ASSERT_TRUE(model.registers.contains(address)) << info.Name;
      EXPECT_EQ(model.registers.at(address).Name, info.Name);
      EXPECT_EQ(model.registers.at(address).Unit, info.Unit);
    }
    for (const auto& [address, info] : model.registers) {
      EXPECT_TRUE(listed->second.rows.contains(address))
          << "not in the README: " << address << " " << info.Name;
    }
  }
}

// Where the maker's table has a value, a few facts that the old map had at
// the addresses of earlier quantities.
TEST(MeterMaps, TheSdm630NamesTheMakersAddresses) {
  const std::map<uint16_t, std::string> facts = {
      {0x0000, "L1 Voltage"},
      {0x002E, "Average Current"},
      {0x0030, "Sum of Currents"},
      {0x0034, "Total Active Power"},
      {0x003C, "Total Reactive Power"},
      {0x0042, "Total Phase Angle"},
      {0x0046, "Frequency"},
      {0x0048, "Total Import Active Energy"},
      {0x00C8, "L1-L2 Voltage"},
      {0x0156, "Total Active Energy"},
      {0x017C, "L3 Total Reactive Energy"},
  };
  for (const auto& [address, name] : facts) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(sdm630.contains(address));
    EXPECT_EQ(sdm630.at(address).Name, name);
  }
  for (uint16_t gap : {0x002C, 0x0032, 0x0044, 0x00C6, 0x017E}) EXPECT_FALSE(sdm630.contains(gap));
}

TEST(MeterMaps, TwoRegisterValuesThatNeverOverlapAndNamesThatDiffer) {
  for (const MeterModel& model : meterModels()) {
    SCOPED_TRACE(std::string(model.name));
    std::set<std::string> names;
    for (const auto& [address, info] : model.registers) {
      SCOPED_TRACE(address);
      // Every value takes two registers: at even addresses no two overlap.
      EXPECT_EQ(address % 2, 0);
      EXPECT_FALSE(info.Name.empty());
      EXPECT_TRUE(names.insert(info.Name).second) << "a second " << info.Name;
    }
  }
}

// The fewest blocks of at most `maxRegisters` that cover `addresses` (each the
// first of two registers): from the lowest, each block as far as it reaches.
size_t fewestBlocks(std::vector<uint16_t> addresses, int maxRegisters) {
  std::sort(addresses.begin(), addresses.end());
  size_t blocks = 0;
  unsigned reach = 0;
  for (uint16_t address : addresses) {
    if (blocks > 0 && address + 2u <= reach) continue;
    ++blocks;
    reach = address + static_cast<unsigned>(maxRegisters);
  }
  return blocks;
}

TEST(MeterMaps, APresetReadsTheLoggedQuantitiesInTheFewestRequests) {
  const std::vector<std::string> threePhase = {"L1 Voltage",
                                               "L2 Voltage",
                                               "L3 Voltage",
                                               "L1 Current",
                                               "L2 Current",
                                               "L3 Current",
                                               "L1 Active Power",
                                               "L2 Active Power",
                                               "L3 Active Power",
                                               "L1 Power Factor",
                                               "L2 Power Factor",
                                               "L3 Power Factor",
                                               "Total Active Power",
                                               "Frequency",
                                               "Total Import Active Energy",
                                               "Total Export Active Energy",
                                               "Total Active Energy"};
  const std::vector<std::string> onePhase = {"Voltage",
                                             "Current",
                                             "Active Power",
                                             "Power Factor",
                                             "Frequency",
                                             "Total Import Active Energy",
                                             "Total Export Active Energy",
                                             "Total Active Energy"};
  for (const MeterModel& model : meterModels()) {
    SCOPED_TRACE(std::string(model.name));
    const auto& logged = model.registers.contains(0x0002) ? threePhase : onePhase;
    const int maxRegisters = 2 * model.maxValuesPerRequest;
    for (const PresetBlock& block : model.preset) {
      EXPECT_EQ(block.address % 2, 0);
      EXPECT_EQ(block.count % 2, 0);
      EXPECT_GE(block.count, 2);
      EXPECT_LE(block.count, maxRegisters);
    }
    std::vector<uint16_t> addresses;
    for (const std::string& name : logged) {
      auto entry = std::find_if(model.registers.begin(), model.registers.end(),
                                [&](const auto& e) { return e.second.Name == name; });
      ASSERT_NE(entry, model.registers.end()) << name;
      addresses.push_back(entry->first);
      EXPECT_TRUE(std::any_of(model.preset.begin(), model.preset.end(),
                              [&](const PresetBlock& block) {
                                return entry->first >= block.address &&
                                       entry->first + 2 <= block.address + block.count;
                              }))
          << name << " is not read";
    }
    EXPECT_EQ(model.preset.size(), fewestBlocks(addresses, maxRegisters));
  }
}

TEST(MeterMaps, ModelsAreFoundWhateverTheirCase) {
  const struct {
    std::string_view name;
    std::string_view found;  // empty: unknown
  } cases[] = {
      {"SDM630", "SDM630"}, {"sdm630", "SDM630"}, {"Sdm72", "SDM72"},
      {"sdm120", "SDM120"}, {"SDM220", "SDM220"}, {"sdm230", "SDM230"},
      {"SDM63", ""},        {"SDM630 ", ""},      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const MeterModel* model = findMeterModel(c.name);
    EXPECT_EQ(model ? model->name : std::string_view(), c.found);
  }
  EXPECT_EQ(knownMeterModels(), "SDM630, SDM72, SDM120, SDM220, SDM230");
  EXPECT_EQ(&defaultMeterModel().registers, &sdm630);
}

}  // namespace
}  // namespace quillmar
