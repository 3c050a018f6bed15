#pragma once

#include "app/config.h"
#include "probe/bus_link.h"
#include "probe/probe_command_line.h"
#include "probe/probe_output.h"

namespace quillmar {

// Each command returns the process's exit status: 0 when it found what it
// looks for (every entry answered and the store accepts writes; the meter
// answered with data; at least one address answered), 1 otherwise.

// One cycle over the devices quillmar would poll, exactly the requests it
// would send, one result line per entry and one summary line; then the store
// check, in one line.
int runCheck(const Config& cfg, BusLink& bus, const ProbeOutput& output);

// One request: the frames in hexadecimal, the exception if any, and the data
// decoded as every data type and swap.
int runRead(const ProbeCommandLine& line, BusLink& bus, const ProbeOutput& output);

// Two input registers at 0 from each slave address of the range.
int runScan(const ProbeCommandLine& line, BusLink& bus, const ProbeOutput& output);

}  // namespace quillmar
