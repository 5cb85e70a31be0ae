// Log module numbers and their three-letter mnemonics, shared by every
// source file. Modules run from 0 to 37; 35, 36 and 37 have no mnemonic
// (empty text here; the daemon log decides what its lines show for them).
#pragma once

#define CL_MOD_UNK 0  // no particular module; in level-mask set-up: every module
#define CL_MOD_CLM 1  // cluster membership, daemon start record
#define CL_MOD_PKG 2  // package manager
#define CL_MOD_NET 3  // network monitor and its link
#define CL_MOD_SRV 4  // service daemon and its link
#define CL_MOD_LOC 5  // local communication
#define CL_MOD_REM 6  // group messaging between cluster daemons
#define CL_MOD_SDB 7  // status database
#define CL_MOD_SYN 8  // step barrier
#define CL_MOD_CSV 9  // command server and its request client
#define CL_MOD_COM 10 // command relay
#define CL_MOD_UTL 11 // core runtime, network functions, daemon frames
#define CL_MOD_DLM 12
#define CL_MOD_LVM 13
#define CL_MOD_RES 14 // resource monitoring, generic-resource daemon
#define CL_MOD_CDB 15 // configuration database
#define CL_MOD_CNF 16 // configuration library
#define CL_MOD_STA 17 // status database interface
#define CL_MOD_CMD 18 // command frame, command-server client
#define CL_MOD_GMS 19
#define CL_MOD_GMD 20 // group-membership daemon link
#define CL_MOD_QRM 21 // quorum
#define CL_MOD_SEC 22 // security
#define CL_MOD_UTD 23 // utility daemons
#define CL_MOD_HXP 24 // status proxy
#define CL_MOD_DFA 25 // file-assist link
#define CL_MOD_MSG 26 // framed message transport
#define CL_MOD_DLK 27 // lock-disk and lock-LUN access
#define CL_MOD_MDV 28 // module versions
#define CL_MOD_ATN 29 // auto transactions
#define CL_MOD_SES 30 // session and authentication servers
#define CL_MOD_CMS 31
#define CL_MOD_CML 32
#define CL_MOD_PLE 33 // placement engine
#define CL_MOD_EVT 34
#define CL_MOD_RSV 35 // reservation daemon and its link (no mnemonic)
#define CL_MOD_RLY 36 // status relay metrics (no mnemonic)
#define CL_MOD_DRL 37 // rehearsal daemon and its link (no mnemonic)

#define CL_LOG_MODULE_MAX 37
#define CL_LOG_MODULE_COUNT 38

inline constexpr const char *cl_log_module_names[CL_LOG_MODULE_COUNT] = {
    "UNK", "CLM", "PKG", "NET", "SRV", "LOC", "REM", "SDB", "SYN", "CSV",
    "COM", "UTL", "DLM", "LVM", "RES", "CDB", "CNF", "STA", "CMD", "GMS",
    "GMD", "QRM", "SEC", "UTD", "HXP", "DFA", "MSG", "DLK", "MDV", "ATN",
    "SES", "CMS", "CML", "PLE", "EVT", "",    "",    "",
};
