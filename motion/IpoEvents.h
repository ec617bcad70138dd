// Events and callbacks through which an interpreter and its path generator report to their owners.
#pragma once

#include <string>

class IPO;

// Interpreter events to the text server.
enum KVTEventType : int {
    KVTEventExecAck = 10,    // started, resumed or moved to another statement ("EXECACK")
    KVTEventExecPause = 11,  // paused ("EXECPAUSE")
    KVTEventExecEnd = 12,    // stopped or finished ("EXECEND")
    KVTEventExecError = 13,  // error ("EXECERROR")
};

// Called with the event, the statement index, the program index and a text.
using IpoEventCallback = void (*)(KVTEventType type, int commandIndex, int programIndex, const std::string& text);
// Called with the owner's context; resetOutputs asks the owner to apply its output error table.
using IpoErrorCallback = void (*)(void* context, IPO* ipo, bool resetOutputs);
