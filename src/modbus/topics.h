#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The topics of the requests and answers between quillmar and a bus gateway.
namespace quillmar {

// The level between segment and slave that marks an answer topic; no segment
// may be named so.
inline constexpr std::string_view kAnswerLevel{"rx"};

// The request topic "<prefix>/<segment>/0x<slave, two lower-case hex digits>";
// neither prefix nor segment is validated or escaped.
std::string requestTopic(std::string_view topicPrefix, std::string_view segment, uint8_t slave);

// PREFIX/SEGMENT/rx/0xSS: a level deeper than the requests, so the gateway's
// own subscription never brings its answers back to it.
std::string answerTopic(std::string_view prefix, std::string_view segment, uint8_t slave);

// The slave address in the last topic level: hexadecimal, optional "0x" (any
// case) and sign, within the int32 range. nullopt when it is none.
std::optional<int64_t> slaveFromTopic(std::string_view topic);

// The bus segment of a request or answer topic: the level before the slave's,
// or before "rx" when the slave's level follows it (PREFIX/SEGMENT/rx/0xSS).
// Empty when the topic has no such level.
std::string_view segmentFromTopic(std::string_view topic);

}  // namespace quillmar
