#include "startup/default_config.h"

// Kept as configuration text so that it can be copied into an IPLINPUT.TXT
// and changed there. "CON" is the process's own console; "." is the
// current directory.
const char kDefaultIplText[] =
    "* Built-in configuration\n"
    "CNF 1,1,1,32,,0,0,M,/\n"
    "PTN 1,4194304\n"
    "PRM WAITLOCK=15,STACK=2048\n"
    "DEV T0,7,0,0,0,0,0,CON\n"
    "DEV D0,1,0,,0,0,0,.\n"
    "IPL 0,255,\n"
    "END\n";
