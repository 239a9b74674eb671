// The memory the fabric model and the tables are built in. A model of tens
// of thousands of nodes is tens of megabytes of small objects; touched page
// by page, each first touch is a fault, and on a virtual machine those
// faults cost as much as reading the files. Growing the heap ahead in one
// step, backed by 2 MB pages where the kernel allows them on request, makes
// them a few hundred. Nothing read or written depends on it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Makes room ahead in the heap for a model read from files of `inputBytes`
// bytes in all. Does nothing for small inputs, and nothing anywhere it has
// no effect; call it once, before reading.
void prepareModelMemory(size_t inputBytes);

// The sizes of the named files added up (0 for a file that cannot be
// examined: its reader reports it).
size_t inputBytes(const std::vector<std::string>& paths);
