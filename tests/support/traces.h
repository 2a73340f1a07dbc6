#pragma once
// The library's console trace as a host sees it at the end of each stage of an
// update: the messages run together, with no separators.

namespace qm::test {

inline constexpr char kTraceNotFound[] = "looking for the device in bootload mode";
inline constexpr char kTraceUpToOpening[] =
    "looking for the device in bootload mode"
    "found device in bootload"
    "Before WriteHandleToMyDevice "
    "Before ReadHandleToMyDevice ";
inline constexpr char kTraceUpToQuery[] =
    "looking for the device in bootload mode"
    "found device in bootload"
    "Before WriteHandleToMyDevice "
    "Before ReadHandleToMyDevice "
    "Before QueryDevice"
    "After QueryDevice";
inline constexpr char kTraceUpToProgramming[] =
    "looking for the device in bootload mode"
    "found device in bootload"
    "Before WriteHandleToMyDevice "
    "Before ReadHandleToMyDevice "
    "Before QueryDevice"
    "After QueryDevice"
    "**** Before  ProgramDevice";
inline constexpr char kTraceSuccess[] =
    "looking for the device in bootload mode"
    "found device in bootload"
    "Before WriteHandleToMyDevice "
    "Before ReadHandleToMyDevice "
    "Before QueryDevice"
    "After QueryDevice"
    "**** Before  ProgramDevice"
    "**** After ProgramDevice --  success";

}  // namespace qm::test
