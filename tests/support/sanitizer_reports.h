// Sanitizer reports of the programs a test starts. In the sanitized tree
// (scripts/san-run) every process, including those started on the nodes of
// a multi-node test, writes its AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer reports as files into $HM_SAN_REPORT_DIR
// rather than to its captured output. Launchers call
// fail_on_sanitizer_reports when they tear down, so a report fails the test
// that started the program; elsewhere the variable is unset and nothing
// is checked.
#pragma once

#include <string>

namespace hmtest {

// Fails the current test with each report not yet shown (each one fails
// one test only); who names the launcher in the failure.
void fail_on_sanitizer_reports(const std::string &who);

} // namespace hmtest
