// The help screen of /? as users have always seen it: 180 characters, tabs
// and the blank after "!" included, no newline. The tool's own copy
// (src/control/options.cpp) must print exactly this.
#pragma once

#include <string>

inline const std::string old_help_text =
    "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial port n = 1..4\n"
    "/PFname,Ename\t Perform Program\n/VFname,Ename\t Perform Verify\n/D\t\t Debug Mode\nPress any Key ! ";
