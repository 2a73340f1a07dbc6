#pragma once
// The library's console trace as a host sees it at the end of each stage of an
// update: the messages run together, with no separators. Each stage's text
// is the one before it plus the messages of the stage.

#define QM_TRACE_NOT_FOUND "looking for the device in bootload mode"
#define QM_TRACE_UP_TO_OPENING \
    QM_TRACE_NOT_FOUND "found device in bootload" "Before WriteHandleToMyDevice " "Before ReadHandleToMyDevice "
#define QM_TRACE_UP_TO_QUERY QM_TRACE_UP_TO_OPENING "Before QueryDevice" "After QueryDevice"
#define QM_TRACE_UP_TO_PROGRAMMING QM_TRACE_UP_TO_QUERY "**** Before  ProgramDevice"
#define QM_TRACE_SUCCESS QM_TRACE_UP_TO_PROGRAMMING "**** After ProgramDevice --  success"

namespace qm::test {

inline constexpr char kTraceNotFound[] = QM_TRACE_NOT_FOUND;
inline constexpr char kTraceUpToOpening[] = QM_TRACE_UP_TO_OPENING;
inline constexpr char kTraceUpToQuery[] = QM_TRACE_UP_TO_QUERY;
inline constexpr char kTraceUpToProgramming[] = QM_TRACE_UP_TO_PROGRAMMING;
inline constexpr char kTraceSuccess[] = QM_TRACE_SUCCESS;

}  // namespace qm::test
