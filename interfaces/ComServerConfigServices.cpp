// The "CONFIG" requests of a text connection for the Modbus server and the cloud connection. The
// restarts they cause run on the restart worker, so the reader goes on taking the client's jog.
#include "interfaces/ComServer.h"
#include "interfaces/ComServerConfigWords.h"

#include "core/ProjectManager.h"
#include "foundation/LogSingleton.h"
#include "foundation/XmlDocumentText.h"
#include "interfaces/KvtFrame.h"
#include "interfaces/ServerSettings.h"

#include <exception>

using ComServerConfig::Lower;
using ComServerConfig::TrueFalse;
using ComServerConfig::WordScan;

namespace {

// Only the quoted values (odd pieces) count: the frame's own end token lies in the last piece.
bool HoldsEndToken(const std::vector<std::string>& pieces)
{
    for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
        if (pieces[i].find(KvtFrameReader::endToken) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// Expects at least four words, as words[3] is read unchecked. True means the request was dealt
// with here, even when it was refused or could not be parsed. False means that the item is a
// different one or that a target it needs is null.
bool ComServer::ConfigServices(const char* frame, const std::vector<std::string>& words)
{
    const std::string& item = words[3];
    ConfigTargets::Modbus* modbus = configTargets.modbus;
    ConfigTargets::Cloud* cloud = configTargets.cloud;
    ConfigTargets::RestartWorker* worker = configTargets.worker;
    if (modbus != nullptr && worker != nullptr && (item == "GetModbus" || item == "SetModbus")) {
        ConfigModbus(words);
        return true;
    }
    if (cloud != nullptr && worker != nullptr) {
        if (item == "GetCloud") {
            SendToClient(cloud->InfoTelegram());
            return true;
        }
        if (item == "SetCloudConnection" || item == "SetCloudInfo") {
            try {
                ConfigCloud(frame, words);
            } catch (const std::exception& e) {
                // An exception while the cloud values are read or the job is posted ends here, so
                // it costs the client this one request and not its reader. The request still
                // counts as handled.
                LogSingleton::instance().addFormat("KVT-Server: Could not parse CONFIG %s: %s", item.c_str(), e.what());
            }
            return true;
        }
    }
    return false;
}

void ComServer::ConfigModbus(const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    ConfigTargets::Modbus* modbus = configTargets.modbus;
    if (words[3] == "GetModbus") {
        // Without a project the server is reported as not enabled, whatever port and connection
        // limit follow.
        const bool enabled = pm_ != nullptr && pm_->modbusEnabled.load();
        SendToClient(std::string("CONFIG Modbus ") + TrueFalse(enabled) + " " + std::to_string(modbus->GetPort()) +
                     " " + std::to_string(modbus->GetMaxConnections()));
        return;
    }
    WordScan scan(words);
    std::string enabledWord;
    // These two start values are not fallbacks: a value that fails to read leaves them as they
    // are, and the count check then refuses the request.
    int port = 502;
    int connections = 5;
    // The order of the three reads is the order of the words, from words[4] on. "True 502" alone
    // gives a count of 2, and 1 + 2 is below 4, so it is refused.
    scan.Text(enabledWord);
    scan.Int(port);
    scan.Int(connections);
    // The counter counts as the first value, as the request's scan counts it.
    if (1 + scan.Count() < 4) {
        log.add("KVT-Server: Error: Incomplete or invalid SetModbus message");
        return;
    }
    // Every connection takes a descriptor: the bound is what the process's limit leaves room for.
    if (port < 1 || port > 65535 || connections < 1 || connections > ServerSettings::ModbusConnectionBound()) {
        log.addFormat("KVT-Server: CONFIG SetModbus refused, port %d or maximum connections %d out of range (1 to %d)",
                      port, connections, ServerSettings::ModbusConnectionBound());
        return;
    }
    // Any word other than "true", in whatever case, switches the server off; a misspelt flag is
    // not refused.
    const bool enabled = Lower(enabledWord) == "true";
    // A request that changes nothing ends here and so does not restart a running server and cut
    // off its clients. Without a project the present state is unknown, so the request goes through
    // each time.
    if (pm_ != nullptr && enabled == pm_->modbusEnabled.load() && port == modbus->GetPort() &&
        connections == modbus->GetMaxConnections()) {
        return;
    }
    log.addFormat("KVT-Server: Changing Modbus server configuration: enabled=%s, port=%d, max connections=%d",
                  enabled ? "true" : "false", port, connections);
    // Port and limit are set before the job is posted, so the restart on the worker finds the new
    // values.
    modbus->SetPort(port);
    modbus->SetMaxConnections(connections);
    // The job holds copies of the pointer and the flag and nothing of this connection, which may
    // be gone by the time it runs.
    configTargets.worker->Post([modbus, enabled] {
        if (enabled) {
            modbus->Restart();
        } else {
            modbus->Stop();
        }
    });
    if (pm_ != nullptr) {
        // Stored when the job is posted, not when it is done: a GetModbus that follows at once
        // reports the new state even if the restart is still waiting.
        pm_->modbusEnabled.store(enabled);
    }
    QueueProjectWriteBack();
}

void ComServer::ConfigCloud(const char* frame, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    ConfigTargets::Cloud* cloud = configTargets.cloud;
    // Splitting at the quotes puts the values at odd indexes: for "a" "b" the pieces are the text
    // before, a, the gap, b and the rest, five in all.
    const std::vector<std::string> pieces = SplitIgnoreEscaped(frame, '"');
    if (HoldsEndToken(pieces)) {
        log.addFormat("KVT-Server: CONFIG %s refused, a value holds the end token", words[3].c_str());
        return;
    }
    // The names go into the project file, which must stay XML.
    for (const std::string& piece : pieces) {
        if (!DataTypes::IsXmlText(piece)) {
            log.addFormat("KVT-Server: CONFIG %s refused, a value is not UTF-8 text", words[3].c_str());
            return;
        }
    }
    if (words[3] == "SetCloudInfo") {
        // Four pieces are the least that make pieces[3] exist.
        if (pieces.size() < 4) {
            log.add("KVT-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters");
            return;
        }
        const std::string name = pieces[1];
        const std::string owner = pieces[3];
        // The camera values count as a pair. With three quoted values there are seven pieces, so
        // both are passed on as empty and the third value is ignored.
        const std::string environment = pieces.size() >= 8 ? pieces[5] : std::string();
        const std::string workarea = pieces.size() >= 8 ? pieces[7] : std::string();
        log.addFormat("KVT-Server: Received SetCloudInfo: robot name='%s', robot owner='%s', camera environment='%s', "
                      "camera workarea='%s'",
                      name.c_str(), owner.c_str(), environment.c_str(), workarea.c_str());
        // The connection may have ended when the job runs; the project lives as long as the process.
        ProjectManager* pm = pm_;
        // The strings are captured by value, as the frame they come from is gone when the job
        // runs. The project update is queued last, after the new values are set.
        configTargets.worker->Post([pm, cloud, name, owner, environment, workarea] {
            cloud->SetRobotName(name);
            cloud->SetRobotOwner(owner);
            cloud->SetCameraEnvironment(environment);
            cloud->SetCameraWorkarea(workarea);
            if (pm != nullptr) {
                pm->QueueUpdateProjectFile();
            }
        });
        return;
    }
    const bool enabled = words.size() > 4 && Lower(words[4]) == "true";
    // No quote in the frame means a single piece: the request just switches the connection, leaves
    // ID and credentials alone and queues no project update.
    if (pieces.size() < 2) {
        log.addFormat("KVT-Server: Received SetCloudConnection: enabled=%s", enabled ? "true" : "false");
        configTargets.worker->Post([cloud, enabled] { cloud->SetEnabled(enabled); });
        return;
    }
    // ID, user name and password lie at 1, 3 and 5, so six pieces are needed.
    if (pieces.size() < 6) {
        log.add("KVT-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters");
        return;
    }
    const std::string clientId = pieces[1];
    const std::string userName = pieces[3];
    const std::string password = pieces[5];
    // The log says whether there is a password, not what it is.
    log.addFormat("KVT-Server: Received SetCloudConnection: enabled=%s, client ID='%s', user name='%s', has password=%s",
                  enabled ? "true" : "false", clientId.c_str(), userName.c_str(), password.empty() ? "no" : "yes");
    ProjectManager* pm = pm_;
    configTargets.worker->Post([pm, cloud, enabled, clientId, userName, password] {
        // Switched off first and on again last, so that ID and credentials are not exchanged under
        // an enabled connection.
        cloud->SetEnabled(false);
        cloud->SetClientId(clientId);
        if (userName.empty() || password.empty()) {
            // Without both the connection stays off.
            cloud->ClearCredentials();
        } else {
            cloud->SetCredentials(userName, password);
            cloud->SetEnabled(enabled);
        }
        // Queued on both paths, so cleared credentials reach the project update as well as new
        // ones.
        if (pm != nullptr) {
            pm->QueueUpdateProjectFile();
        }
    });
}
