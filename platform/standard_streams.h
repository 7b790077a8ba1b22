// The three standard descriptors at process start. A process started with
// one of them closed would hand that number to the first file it opens, and
// console output would then land in that file (or console input be read
// from it); each closed one is opened on /dev/null first.
#pragma once

// Call before anything opens a file.
void reopen_closed_standard_streams();
