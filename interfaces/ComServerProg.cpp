// The "PROG" requests of the active text connection: a program built statement by statement in
// the motion interpreter, each statement acknowledged with the client's number for it.
#include "interfaces/ComServer.h"

#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "programs/MemoryPosition.h"

#include <cstdio>
#include <cstring>

namespace {

// One PROG command word: how many values its scan needs (the counter and the command number
// included) and the line logged when too few scan.
struct ProgWord {
    // Compared exactly, upper case included, with the fifth word of the frame, so "joint" finds no
    // entry.
    const char* word;
    // JOINT needs counter, number, six axes, three external axes and velocity, 2 + 6 + 3 + 1 = 12;
    // RELATIVELINEAR needs 2 + 4 = 6.
    int required;
    const char* incomplete;
};

// A new word needs an entry here and its own branch in both chains of HandleProg, since their last
// branch treats whatever is left as DOUT.
const ProgWord progWords[] = {
    {"JOINT", 12, "KVT-Server: ERROR, could not define joint command! (invalid number of arguments)"},
    {"RELATIVEJOINT", 12, "KVT-Server: ERROR, could not define relative joint command! (invalid number of arguments)"},
    {"LINEAR", 12, "KVT-Server: ERROR, could not define linear command! (invalid number of arguments)"},
    {"RELATIVELINEAR", 6, "KVT-Server: ERROR, could not define relative linear command! (invalid number of arguments)"},
    {"RELATIVETOOL", 6, "KVT-Server: ERROR, could not define relative tool command! (invalid number of arguments)"},
    {"GRIPPER", 5, "KVT-Server: ERROR, could not define gripper command! (invalid number of arguments)"},
    {"WAIT", 3, "KVT-Server: ERROR, could not define wait command! (invalid number of arguments)"},
    {"DOUT", 4, "KVT-Server: ERROR, could not define dout command! (invalid number of arguments)"},
};

// Widens explicitly for the "%lf" arguments of the variadic log call.
double D(float v)
{
    return static_cast<double>(v);
}

} // namespace

// Finds the word in the table, scans the frame with that word's format, checks the count, hands
// the statement to the interpreter and answers by what it returned. In "KVTSTART 7 PROG 3 WAIT 500
// KVTEND" the counter is 7, the statement number 3 and the command word words[4].
void ComServer::HandleProg(const char* frame, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    // A frame too short to hold a command word leaves this empty, which matches no entry and ends
    // as unknown_command.
    const std::string word = words.size() > 4 ? words[4] : "";
    int counter = 0;
    int nr = 0;
    // Captures counter and nr by reference, so it must run after a scan has filled them. The
    // reason brings its own leading blank; an empty one gives "PROGACK 7 3".
    const auto reply = [&](const char* head, const char* reason) {
        char text[128];
        std::snprintf(text, sizeof text, "%s %d %d%s", head, counter, nr, reason);
        SendToClient(text);
    };
    const ProgWord* entry = nullptr;
    for (const ProgWord& w : progWords) {
        if (word == w.word) {
            entry = &w;
            break;
        }
    }
    if (entry == nullptr) {
        // Scans just the two numbers so that the error can carry them; one that does not scan
        // stays 0.
        std::sscanf(frame, "KVTSTART %d PROG %d", &counter, &nr);
        reply("PROGERROR", " unknown_command");
        return;
    }
    // Slots 0 to 5 hold the axes or coordinates, 6 to 8 the external axes and 9 the velocity; the
    // shorter statements fill from slot 0.
    float v[10] = {};
    int value = 0;
    char on[32] = "";
    int scanned = 0;
    if (word == "JOINT") {
        // The scan stops at the first text that does not match: without EXT it ends at 8 values,
        // below the 12 required.
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d JOINT %f %f %f %f %f %f EXT %f %f %f VEL %f KVTEND", &counter,
                              &nr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    } else if (word == "RELATIVEJOINT") {
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d RELATIVEJOINT %f %f %f %f %f %f EXT %f %f %f VEL %f KVTEND",
                              &counter, &nr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    } else if (word == "LINEAR") {
        // The velocity keyword here is VELMMS; a frame with VEL, as JOINT uses it, stops at 11 and
        // is refused as incomplete.
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d LINEAR %f %f %f %f %f %f EXT %f %f %f VELMMS %f", &counter,
                              &nr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    } else if (word == "RELATIVELINEAR") {
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d RELATIVELINEAR %f %f %f %f KVTEND", &counter, &nr, &v[0],
                              &v[1], &v[2], &v[3]);
    } else if (word == "RELATIVETOOL") {
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d RELATIVETOOL %f %f %f %f KVTEND", &counter, &nr, &v[0], &v[1],
                              &v[2], &v[3]);
    } else if (word == "GRIPPER") {
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d GRIPPER %f %f %f KVTEND", &counter, &nr, &v[0], &v[1], &v[2]);
    } else if (word == "WAIT") {
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d WAIT %d KVTEND", &counter, &nr, &value);
    } else {
        // The width 31 leaves room for the terminating zero in on[32].
        scanned = std::sscanf(frame, "KVTSTART %d PROG %d DOUT %d %31s KVTEND", &counter, &nr, &value, on);
        // The end token where the on-word belongs is no on-word.
        if (scanned == 4 && std::strcmp(on, KvtFrameReader::endToken) == 0) {
            // "DOUT 3 KVTEND" scans four values with "KVTEND" as the on-word; counted as 3 it
            // falls below the required 4 and is refused.
            scanned = 3;
        }
    }
    // Also catches the negative result sscanf gives for an empty frame. Past this check every
    // value the statement uses has been scanned.
    if (scanned < entry->required) {
        log.add(entry->incomplete);
        reply("PROGERROR", " incomplete_argument");
        return;
    }
    // Tested after the scan, so malformed frames get their error even without an interpreter; a
    // complete one ends here with no reply.
    if (ipo_ == nullptr) {
        return;
    }
    bool added = false;
    if (word == "JOINT" || word == "RELATIVEJOINT") {
        // Logged before the interpreter is asked, as for LINEAR, so refused statements appear in
        // the log too; the other words log after acceptance.
        log.addFormat("KVT-Server: %s %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf vel: %.1lf", entry->word,
                      D(v[0]), D(v[1]), D(v[2]), D(v[3]), D(v[4]), D(v[5]), D(v[6]), D(v[7]), D(v[8]), D(v[9]));
        // The 9 covers the six axes and three external axes at the start of v; the velocity in
        // v[9] goes separately.
        added = word == "JOINT" ? ipo_->AddCommandJoint(nr, 9, v, v[9]) : ipo_->AddCommandRelativeJoint(nr, 9, v, v[9]);
    } else if (word == "LINEAR") {
        log.addFormat("KVT-Server: LINEAR %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf vel: %.1lf", D(v[0]),
                      D(v[1]), D(v[2]), D(v[3]), D(v[4]), D(v[5]), D(v[6]), D(v[7]), D(v[8]), D(v[9]));
        added = ipo_->AddCommandLinear(nr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    } else if (word == "RELATIVELINEAR" || word == "RELATIVETOOL") {
        added = word == "RELATIVELINEAR" ? ipo_->AddCommandRelativeLinear(nr, v[0], v[1], v[2], v[3])
                                         : ipo_->AddCommandRelativeTool(nr, v[0], v[1], v[2], v[3]);
        if (added) {
            log.addFormat("KVT-Server: %s %.1lf %.1lf %.1lf vel: %.1lf", entry->word, D(v[0]), D(v[1]), D(v[2]),
                          D(v[3]));
        }
    } else if (word == "GRIPPER") {
        // Passes the whole array, of which the scan filled the first three values; the rest are
        // still zero.
        added = ipo_->AddCommandGripper(nr, v);
        if (added) {
            log.addFormat("KVT-Server: GRIPPER %.1lf %.1lf %.1lf", D(v[0]), D(v[1]), D(v[2]));
        }
    } else if (word == "WAIT") {
        added = ipo_->AddCommandWait(nr, value);
        if (added) {
            log.addFormat("KVT-Server: WAIT %d", value);
        }
    } else {
        // Unlike the CMD output request, any letter case of "true" switches on.
        const bool state = Programs::ToLowerCase(on) == "true";
        // Any on-word other than "true" gives false, so "DOUT 3 on KVTEND" switches output 3 off.
        added = ipo_->AddCommandDIO(nr, value, state);
        if (added) {
            log.addFormat("KVT-Server: DOUT %d to %d", value, state ? 1 : 0);
        }
    }
    // A statement the interpreter refused (a value that is no number, an output that does not
    // exist) is answered as such, never acknowledged.
    if (added) {
        reply("PROGACK", "");
    } else {
        reply("PROGERROR", " invalid_argument");
    }
}
