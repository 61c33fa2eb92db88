// Failure numbers of the text-record failure. The reason text of each number of the
// text-record routines stands beside its name in the table of units.cpp; an operating-
// system refusal is reported under the system's own error number instead.
#pragma once

namespace textio::failno {

// Raised by the text-record routines, with the reason text of their number.
inline constexpr int connectedelsewhere = 207;
inline constexpr int nosuchfile = 209;
inline constexpr int nomemory = 210;
inline constexpr int pastend = 217;
inline constexpr int pastrecordend = 219;
inline constexpr int afterlastrecord = 220;
inline constexpr int syntaxerror = 221;
inline constexpr int unbalanced = 222;
inline constexpr int badliteral = 224;
inline constexpr int lexicalerror = 225;
inline constexpr int unknownletter = 226;
inline constexpr int conversionerror = 231;
inline constexpr int mismatch = 235;
inline constexpr int noleftparen = 240;
inline constexpr int unexpectedend = 241;
inline constexpr int infinitescan = 246;
inline constexpr int badreal = 249;
inline constexpr int numbermissing = 250;
inline constexpr int badcharacter = 251;
inline constexpr int badrepeat = 254;

// Raised by the programs on input the routines could read but that the program cannot
// use; the reason text is composed where the failure is raised.
inline constexpr int baddeterminant = 300;  // a step file holds no valid wavefunction
inline constexpr int badmemory = 301;       // the coupling sign memory does not fit the run

}  // namespace textio::failno
