// The configuration a task starts from when there is no "IPLINPUT.TXT".
#pragma once

extern const char kDefaultIplText[];
