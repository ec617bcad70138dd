/*
 * Keeps an MQTT connection to a broker and publishes the robot's name, state, statistics and
 * camera pictures through it. Connect checks the settings and credentials, makes the library
 * handle and starts the attempt, whose result comes back through the free callbacks. A background
 * updater publishes while connected and otherwise retries with growing waits. clientMutex_ guards
 * the handle and is taken before dataMutex_, which guards the settings; atomics carry state
 * between the threads. Raising generation_ ends the updater, and raising handleId_ silences the
 * callbacks of an old handle.
 */
#include "cloud/MqttClient.h"

#include "cloud/DeviceIdentity.h"
#include "cloud/Encryption.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"

#include <MQTTAsync.h>
#include <openssl/crypto.h>

#include <cctype>
#include <chrono>

namespace Cloud {

namespace {

LogSingleton& Log()
{
    return LogSingleton::instance();
}

// Turns a callback's context back into its client, or null when the context is absent or belongs
// to a withdrawn handle, so a late callback is dropped. The context object must still exist to be
// asked, which is why contexts_ keeps the old ones.
MqttClient* Owner(void* context)
{
    auto* c = static_cast<MqttClient::HandleContext*>(context);
    return c != nullptr && c->client->IsCurrent(c) ? c->client : nullptr;
}

// A user name or client ID becomes one level of the topic path: '/' would split it, and '#' and
// '+' are MQTT wildcards.
bool HasTopicCharacter(const std::string& text)
{
    return text.find_first_of("/#+") != std::string::npos;
}

// A host name or address the URI can carry as it is: letters, digits, '.', '-', or a bracketed IPv6 address.
bool IsHostName(const std::string& host)
{
    if (host.empty()) {
        return false;
    }
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '[' && c != ']' &&
            c != ':') {
            return false;
        }
    }
    // A colon is accepted with brackets alone, since the port is appended after one: "[::1]"
    // passes, "::1" and "host:80" do not.
    return host.find(':') == std::string::npos || (host.front() == '[' && host.back() == ']');
}

void Wipe(std::string& text)
{
    if (!text.empty()) {
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

} // namespace

// ---- the library's callbacks ----

void onConnect(void* context, MQTTAsync_successData* /*response*/)
{
    if (MqttClient* c = Owner(context)) {
        c->OnConnect();
    }
}

void onConnectFailure(void* context, MQTTAsync_failureData* /*response*/)
{
    if (MqttClient* c = Owner(context)) {
        c->OnConnectFailure();
    }
}

void onConnectionLost(void* context, char* cause)
{
    if (MqttClient* c = Owner(context)) {
        c->OnConnectionLost();
    }
    // The cause string belongs to the receiver, so it is freed even when the client is no longer
    // current.
    if (cause != nullptr) {
        MQTTAsync_free(cause);
    }
}

// Incoming messages are not used, but ownership of both pointers passes here. Returning 1 tells
// the library that the message is dealt with, so it does not deliver it again.
int onMessageReceived(void* /*context*/, char* topic, int /*topicLength*/, MQTTAsync_message* message)
{
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void onMessageDelivered(void* context, MQTTAsync_token token)
{
    if (MqttClient* c = Owner(context)) {
        c->OnMessageDelivered(token);
    }
}

void onSend(void* /*context*/, MQTTAsync_successData* /*response*/) {}

void onSendFailure(void* context, MQTTAsync_failureData* /*response*/)
{
    if (MqttClient* c = Owner(context)) {
        c->OnSendFailure();
    }
}

void onDisconnect(void* context, MQTTAsync_successData* /*response*/)
{
    if (MqttClient* c = Owner(context)) {
        c->OnDisconnect();
    }
}

void onDisconnectFailure(void* context, MQTTAsync_failureData* /*response*/)
{
    if (MqttClient* c = Owner(context)) {
        c->OnDisconnectFailure();
    }
}

int onTlsError(const char* line, std::size_t length, void* context)
{
    return Encryption::printErrorLog(line, length, context);
}

// ---- construction ----

MqttClient::MqttClient(RobotMaster* rm, Clock& clock, Camera::CameraManager* cameras)
    : rm_(rm), clock_(clock), environment_(cameras), workarea_(cameras)
{
    if (rm_ != nullptr) {
        requests_ = rm_->Commands().Open("Cloud");
    }
    lastTelemetryS_ = NowS();
    SetClientId("");
}

MqttClient::~MqttClient()
{
    // The order matters. Closing the source first keeps a posted switch-off away from a dying
    // object; then the updater is joined, the connection is closed while handle and contexts
    // exist, and the handle is withdrawn and destroyed last.
    if (requests_) {
        requests_->Close();
    }
    Stop();
    Disconnect();
    void* handle = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(clientMutex_);
        handle = handle_;
        handle_ = nullptr;
        handleId_.fetch_add(1);
    }
    DestroyHandle(handle);
}

long long MqttClient::NowS() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.MonotonicNow().time_since_epoch()).count();
}

bool MqttClient::IsCurrent(const HandleContext* context) const
{
    return context->id == handleId_.load();
}

void MqttClient::DestroyHandle(void* handle)
{
    if (handle != nullptr) {
        MQTTAsync h = handle;
        MQTTAsync_destroy(&h);
    }
}

// The callback is copied under the lock and run after its release, so it may call getters that
// take the same non-recursive mutex.
void MqttClient::CallInfoChanged()
{
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        callback = infoChanged_;
    }
    if (callback) {
        callback();
    }
}

void MqttClient::SetInfoChangedCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    infoChanged_ = std::move(callback);
}

// ---- settings ----

void MqttClient::SetBroker(const BrokerSettings& broker)
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    broker_ = broker;
}

BrokerSettings MqttClient::GetBroker() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return broker_;
}

// Stores a usable ID and reconnects with it. A forbidden character empties the ID, an overlong one
// is cut, and an empty ID falls back to the start of the device identifier. An unchanged ID
// returns early and leaves a running connection alone.
void MqttClient::SetClientId(const std::string& id)
{
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        if (id == clientId_) {
            return;
        }
        if (HasTopicCharacter(id)) {
            Log().addFormat("MQTT Client: Could not set client ID '%s', invalid character", id.c_str());
            clientId_.clear();
        } else if (id.size() > maxClientIdLength) {
            Log().addFormat("MQTT Client: Could not set client ID '%s', too long, will be truncated", id.c_str());
            clientId_ = id.substr(0, maxClientIdLength);
        } else {
            clientId_ = id;
        }
    }
    bool empty;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        empty = clientId_.empty();
    }
    // The identifier is fetched without the lock held. From "0123456789" the ID becomes
    // "01234567"; an identifier of 8 characters or fewer leaves it empty, and PrepareConnect then
    // refuses to connect.
    if (empty) {
        const std::string device = DeviceIdentity::Identifier();
        std::lock_guard<std::mutex> lock(dataMutex_);
        if (device.size() > 8) {
            clientId_ = device.substr(0, 8);
        }
    }
    Connect();
}

std::string MqttClient::GetClientId() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return clientId_;
}

// The topic is built under dataMutex_ but published after its release, because PublishMessage
// takes clientMutex_ and nesting them this way round could deadlock with Connect. Without a
// connection the publish returns -1 and the name goes out with the next basic data.
void MqttClient::SetRobotName(const std::string& name)
{
    std::string topic;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        if (name == robotName_) {
            return;
        }
        robotName_ = name;
        topic = topicBase_ + MqttTopics::StatusRobotName;
    }
    PublishMessage(topic, name, 1, true);
}

std::string MqttClient::GetRobotName() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return robotName_;
}

void MqttClient::SetRobotOwner(const std::string& owner)
{
    std::string topic;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        if (owner == robotOwner_) {
            return;
        }
        robotOwner_ = owner;
        topic = topicBase_ + MqttTopics::StatusRobotOwner;
    }
    PublishMessage(topic, owner, 1, true);
}

std::string MqttClient::GetRobotOwner() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return robotOwner_;
}

// ---- credentials ----

void MqttClient::SetCredentials(const std::string& user, const std::string& password)
{
    bool refused = false;
    if (HasTopicCharacter(user)) {
        Log().addFormat("MQTT Client: Could not set username '%s', invalid character", user.c_str());
        refused = true;
    } else if (password.empty()) {
        Log().add("MQTT Client: Could not set password, empty string");
        refused = true;
    }
    // A refused pair also switches the client off and drops what was stored, so the old login does
    // not stay in use after a failed change.
    if (refused) {
        if (enabled_.load()) {
            SwitchOff();
        }
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            encryptedCredentials_.clear();
        }
        CallInfoChanged();
        return;
    }
    // GetCredentials searches for the newline after each part; "ann" and "pw" are joined as
    // "ann\npw\n" before encryption.
    std::string plain = user + "\n" + password + "\n";
    try {
        const std::string stored = Encryption::EncryptStored(plain, DeviceIdentity::CredentialKey(true));
        Wipe(plain);
        // The lock ends with the try block, so both Connect and the handler's ClearCredentials can
        // take dataMutex_ again.
        std::lock_guard<std::mutex> lock(dataMutex_);
        encryptedCredentials_ = stored;
    } catch (const std::exception& e) {
        Wipe(plain);
        ClearCredentials();
        Log().addFormat("MQTT Client: Could not encrypt credentials: %s", e.what());
        return;
    }
    Connect();
}

void MqttClient::ClearCredentials()
{
    if (enabled_.load()) {
        SwitchOff();
    }
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        encryptedCredentials_.clear();
    }
    CallInfoChanged();
}

bool MqttClient::AreCredentialsSet() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return !encryptedCredentials_.empty();
}

void MqttClient::SetEncryptedCredentials(const std::string& stored)
{
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        encryptedCredentials_ = stored;
    }
    CallInfoChanged();
}

std::string MqttClient::GetEncryptedCredentials() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return encryptedCredentials_;
}

// Decrypts on demand and fills the outputs whose pointers are not null; on false both stay
// untouched. The caller owns the plain password and has to wipe it.
bool MqttClient::GetCredentials(std::string* user, std::string* password) const
{
    const std::string stored = GetEncryptedCredentials();
    if (stored.empty()) {
        return false;
    }
    std::string plain;
    try {
        plain = Encryption::DecryptStored(stored, DeviceIdentity::CredentialKey(false));
    } catch (const std::exception& e) {
        Log().addFormat("MQTT Client: Could not decrypt credentials: %s", e.what());
        return false;
    }
    const std::size_t first = plain.find('\n');
    // When the first newline is missing, second becomes npos too, so one test covers both cases.
    // In "ann\npw\n" they are at 3 and 6: the password starts at 4 and has 6 - 3 - 1 = 2
    // characters.
    const std::size_t second = first == std::string::npos ? first : plain.find('\n', first + 1);
    if (second == std::string::npos) {
        Wipe(plain);
        Log().add("MQTT Client: Could not parse credentials");
        return false;
    }
    if (user != nullptr) {
        *user = plain.substr(0, first);
    }
    if (password != nullptr) {
        *password = plain.substr(first + 1, second - first - 1);
    }
    Wipe(plain);
    return true;
}

// ---- switching on and off ----

void MqttClient::SetEnabled(bool enabled)
{
    if (enabled == enabled_.load()) {
        return;
    }
    if (enabled) {
        // The flag is set first because Connect gives up while it is false. It is read again
        // afterwards, since Connect can switch the client off when no topic base can be built;
        // after other failures it stays set and the updater retries.
        enabled_.store(true);
        Connect();
        if (enabled_.load()) {
            Start();
        }
    } else {
        SwitchOff();
    }
}

// Lowering the flag and raising the generation both come before the join, since the updater leaves
// its loop on either. Joining before Disconnect keeps the updater from reconnecting behind it.
void MqttClient::SwitchOff()
{
    enabled_.store(false);
    generation_.fetch_add(1);
    if (std::this_thread::get_id() != updaterId_.load()) {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (updater_.joinable()) {
            updater_.join();
        }
    }
    // On the updater itself the thread ends after this pass and is joined by whoever starts the next.
    Disconnect();
}

void MqttClient::Start()
{
    if (!enabled_.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(threadMutex_);
    // A finished thread stays joinable until someone joins it, and assigning to a joinable
    // std::thread ends the program. The updater itself returns instead, as a thread cannot join
    // itself.
    if (updater_.joinable()) {
        if (std::this_thread::get_id() == updaterId_.load()) {
            return;
        }
        updater_.join();
    }
    // The generation is taken here, not by the thread, so a Stop that comes before the thread runs still ends it.
    const unsigned g = generation_.fetch_add(1) + 1;
    updater_ = std::thread([this, g] { Updater(g); });
}

// Ends the updater without touching enabled_ or the connection. Called on the updater it returns
// without waiting, and the loop leaves at its next check.
void MqttClient::Stop()
{
    generation_.fetch_add(1);
    if (std::this_thread::get_id() == updaterId_.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (updater_.joinable()) {
        updater_.join();
    }
}

// ---- connection ----

bool MqttClient::UpdateTopicBase()
{
    std::string user;
    const bool ok = GetCredentials(&user, nullptr);
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        // With user "ann" and client ID "r1" the base becomes "user/ann/robot/r1". An empty part
        // would leave an empty topic level, so it counts as a failure and, while enabled, leads to
        // a switch-off.
        if (ok && !user.empty() && !clientId_.empty()) {
            topicBase_ = "user/" + user + "/robot/" + clientId_;
            return true;
        }
    }
    if (enabled_.load()) {
        SwitchOffFromUpdater();
    }
    return false;
}

// Runs on whichever thread called Connect. Off the updater, or when the request cannot be posted,
// it switches off directly. The posted request looks at enabled_ again because someone may have
// switched off before it runs.
void MqttClient::SwitchOffFromUpdater()
{
    // The updater cannot join itself: its switch-off goes to the main loop, which can. The
    // request finds the client still there: the destructor closes the source first.
    if (requests_ && std::this_thread::get_id() == updaterId_.load() && requests_->Post([this] {
            if (enabled_.load()) {
                SwitchOff();
            }
        })) {
        return;
    }
    SwitchOff();
}

std::string MqttClient::GetTopicBase() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return topicBase_;
}

// Call it without holding clientMutex_: MakeHandle unlocks once, which would not free a mutex this
// thread had locked twice. A started connection is closed first, even when the client is disabled,
// so changed settings take effect. A normal return says nothing about the outcome, which OnConnect
// or OnConnectFailure reports.
void MqttClient::Connect()
{
    std::unique_lock<std::recursive_mutex> lock(clientMutex_);
    if (created_.load()) {
        Disconnect();
    }
    if (!enabled_.load()) {
        return;
    }
    const BrokerSettings broker = GetBroker();
    ConnectRequest request;
    if (!PrepareConnect(broker, &request)) {
        return;
    }
    const std::string uri = "ssl://" + broker.host + ":" + std::to_string(broker.port);
    if (!MakeHandle(lock, uri, request.clientId) || !UpdateTopicBase()) {
        Wipe(request.password);
        return;
    }
    // The connect options hold pointers into these members, so the strings outlive this call. The
    // old login is wiped before the assignment, which could otherwise free its storage with the
    // text still in it.
    caPath_ = request.caPath;
    willTopic_ = GetTopicBase() + MqttTopics::StatusConnectionStatus;
    Wipe(connectUser_);
    Wipe(connectPassword_);
    connectUser_ = request.user;
    connectPassword_ = request.password;
    Wipe(request.password);
    StartConnect();
}

// Runs the checks that need no library handle and fills the request. On false no password is left
// in it; on true the caller must wipe it. Failures are logged and leave enabled_ set, so the
// updater tries again later.
bool MqttClient::PrepareConnect(const BrokerSettings& broker, ConnectRequest* request)
{
    if (!IsHostName(broker.host) || broker.port <= 0 || broker.port > 65535) {
        Log().addFormat("MQTT Client: Tried to connect but the broker '%s' port %d is not valid", broker.host.c_str(),
                        broker.port);
        return false;
    }
    if (!Filesystem::ConfinedPath(Log().get_rootPath(), broker.trustStore, &request->caPath) ||
        !Filesystem::IsFile(request->caPath)) {
        Log().addFormat("MQTT Client: Tried to connect but CA file '%s' does not exist",
                        (Log().get_rootPath() + broker.trustStore).c_str());
        return false;
    }
    if (!AreCredentialsSet()) {
        Log().add("MQTT Client: Tried to connect but credentials are not set");
        return false;
    }
    if (!GetCredentials(&request->user, &request->password)) {
        Log().add("MQTT Client: Tried to connect but could not get credentials");
        return false;
    }
    if (request->user.empty() || request->password.empty()) {
        Wipe(request->password);
        Log().add("MQTT Client: Tried to connect but username or password is empty");
        return false;
    }
    request->clientId = GetClientId();
    Log().addFormat("MQTT Client: Connecting, username=%s, client ID=\"%s\", robot name=\"%s\" robot owner=\"%s\"",
                    request->user.c_str(), request->clientId.c_str(), GetRobotName().c_str(), GetRobotOwner().c_str());
    if (request->clientId.empty()) {
        Wipe(request->password);
        Log().add("MQTT Client: Could not connect, client ID not defined!");
        return false;
    }
    return true;
}

// Leaves handle_ ready for uri and clientId, reusing the current one when both match, because the
// library fixes them at creation. False means that no handle could be made or that the client
// changed while the lock was open.
bool MqttClient::MakeHandle(std::unique_lock<std::recursive_mutex>& lock, const std::string& uri,
                            const std::string& clientId)
{
    if (handle_ != nullptr && (uri != handleUri_ || clientId != handleClientId_)) {
        // One library client at a time: the old one goes before a new one is made, outside the
        // lock so that none of its callbacks waits for it.
        void* old = handle_;
        handle_ = nullptr;
        // The number moves before the old handle is destroyed, so its last callbacks find
        // themselves out of date. If 4 was current, this makes it 5 and the next context gets 6.
        handleId_.fetch_add(1);
        lock.unlock();
        DestroyHandle(old);
        lock.lock();
        // Another thread may have made a handle or switched the client off while the lock was
        // open; its result stands.
        if (handle_ != nullptr || !enabled_.load()) {
            return false;
        }
    }
    if (handle_ != nullptr) {
        return true;
    }
    MQTTAsync created = nullptr;
    const int rc = MQTTAsync_create(&created, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        Log().addFormat("MQTT Client: Could not connect, failed to create client: %s", MQTTAsync_strerror(rc));
        return false;
    }
    // The library keeps the address of the context, and unique_ptr holds that address steady when
    // the vector grows.
    contexts_.push_back(std::make_unique<HandleContext>(HandleContext{this, handleId_.fetch_add(1) + 1}));
    const int cb = MQTTAsync_setCallbacks(created, contexts_.back().get(), &onConnectionLost, &onMessageReceived,
                                          &onMessageDelivered);
    if (cb != MQTTASYNC_SUCCESS) {
        Log().addFormat("MQTT Client: Could not connect, failed to set callbacks: %s", MQTTAsync_strerror(cb));
        MQTTAsync_destroy(&created);
        return false;
    }
    handle_ = created;
    handleUri_ = uri;
    handleClientId_ = clientId;
    return true;
}

// Fills the options from the members Connect has prepared, with clientMutex_ held and handle_ set.
// created_ then means that the library accepted the attempt, while connected_ waits for OnConnect.
void MqttClient::StartConnect()
{
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = willTopic_.c_str();
    // The broker publishes this will if the connection ends without a proper disconnect; being
    // retained, it also reaches later subscribers.
    will.message = "LostConnection";
    will.qos = 1;
    will.retained = 1;

    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.trustStore = caPath_.c_str();
    // The server certificate has to chain to caPath_, with the library's default locations left
    // out.
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.disableDefaultTrustStore = 1;
    ssl.ssl_error_cb = &onTlsError;
    ssl.ssl_error_context = nullptr;

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = 30;
    options.cleansession = 1;
    options.maxInflight = 65535;
    options.connectTimeout = 5;
    // The updater does the reconnecting with its own waits, so the library's is off.
    options.automaticReconnect = 0;
    options.username = connectUser_.c_str();
    options.password = connectPassword_.c_str();
    options.will = &will;
    options.ssl = &ssl;
    options.onSuccess = &onConnect;
    options.onFailure = &onConnectFailure;
    options.context = contexts_.back().get();
    const int rc = MQTTAsync_connect(handle_, &options);
    if (rc == MQTTASYNC_SUCCESS) {
        created_.store(true);
    } else {
        Log().addFormat("MQTT Client: Failed to connect: %s", MQTTAsync_strerror(rc));
    }
}

// Closes a started or live connection but keeps the handle for reuse. A second call returns at
// once because created_ is cleared before the library is asked.
void MqttClient::Disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    if (!created_.load() || handle_ == nullptr) {
        return;
    }
    if (connected_.load()) {
        // A proper disconnect makes the broker drop the will, so the final status is published
        // here. The wait lasts at most 20 times 50 ms, one second; a failed publish gives -1 and
        // no wait. The mutex stays held meanwhile, and the delivery callback can still end the
        // wait because it works on atomics.
        const int token = PublishMessage(GetTopicBase() + MqttTopics::StatusConnectionStatus, "Disconnected", 1, true);
        pendingToken_.store(token);
        for (int i = 0; i < 20 && pendingToken_.load() != -1; ++i) {
            clock_.SleepFor(std::chrono::milliseconds(50));
        }
        if (pendingToken_.exchange(-1) != -1) {
            Log().add("MQTT Client: Disconnect message not confirmed");
        }
    }
    created_.store(false);
    connected_.store(false);
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 5000;
    options.onSuccess = &onDisconnect;
    options.onFailure = &onDisconnectFailure;
    options.context = contexts_.back().get();
    const int rc = MQTTAsync_disconnect(handle_, &options);
    // A connection already lost leaves nothing to close: that is no failure to report.
    if (rc != MQTTASYNC_SUCCESS && rc != MQTTASYNC_DISCONNECTED) {
        Log().addFormat("MQTT Client: Failed to disconnect: %s", MQTTAsync_strerror(rc));
    }
}

// Returns the library's token, or -1 when there is no connection or the send is refused. A token
// means accepted, not delivered. The mutex is recursive, so Disconnect can call this while holding
// it.
int MqttClient::PublishMessage(const std::string& topic, const void* bytes, int length, int qos, bool retained)
{
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    if (!connected_.load() || handle_ == nullptr) {
        return -1;
    }
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess = &onSend;
    response.onFailure = &onSendFailure;
    response.context = contexts_.back().get();
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<void*>(bytes);
    message.payloadlen = length;
    message.qos = qos;
    message.retained = retained ? 1 : 0;
    const int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &message, &response);
    if (rc != MQTTASYNC_SUCCESS) {
        Log().addFormat("MQTT Client: Failed to publish message: %s", MQTTAsync_strerror(rc));
        return -1;
    }
    return response.token;
}

int MqttClient::PublishMessage(const std::string& topic, const std::string& text, int qos, bool retained)
{
    return PublishMessage(topic, text.data(), static_cast<int>(text.size()), qos, retained);
}

void MqttClient::SendBasicData()
{
    if (!connected_.load()) {
        return;
    }
    const std::string base = GetTopicBase();
    std::string type = rm_ != nullptr ? rm_->Snapshot().Latest()->robotType : std::string();
    // Keeps what follows the last slash or backslash, so "arms/R6" is sent as "R6"; text without
    // either is sent whole.
    const std::size_t cut = type.find_last_of("/\\");
    if (cut != std::string::npos) {
        type = type.substr(cut + 1);
    }
    PublishMessage(base + MqttTopics::StatusRobotName, GetRobotName(), 1, false);
    PublishMessage(base + MqttTopics::StatusRobotOwner, GetRobotOwner(), 1, false);
    PublishMessage(base + MqttTopics::StatusConnectionStatus, "Connected", 1, false);
    PublishMessage(base + MqttTopics::StatusSWVersion, "Velnor " + ControllerSettings::instance().get_softwareVersion(),
                   1, false);
    PublishMessage(base + MqttTopics::StatusSWDeviceID, DeviceIdentity::Identifier(), 1, false);
    PublishMessage(base + MqttTopics::StatusSWType, type, 1, false);
    Log().add("MQTT Client: Basic data published");
}

// ---- updater ----

void MqttClient::Updater(unsigned g)
{
    ThreadSetup::Begin("mqtt-update");
    updaterId_.store(std::this_thread::get_id());
    try {
        // Starting as if connected makes a first pass without a connection set the first wait
        // instead of connecting again, because SetEnabled has just called Connect.
        bool wasConnected = true;
        long long backOff = 0;
        long long lastAttempt = 0;
        while (enabled_.load() && generation_.load() == g) {
            const long long now = NowS();
            if (connected_.load()) {
                wasConnected = true;
                // What it tells comes from the controller's snapshot: nothing before the first.
                if (rm_ == nullptr || rm_->Snapshot().Latest()->number > 0) {
                    // The exchange reads and clears the request in one step, so a connect reported
                    // during the sending sets it anew and is not lost.
                    if (basicDataPending_.exchange(false)) {
                        SendBasicData();
                    }
                    SendData();
                }
            } else if (wasConnected) {
                wasConnected = false;
                backOff = firstBackOffS;
                lastAttempt = now;
            } else if (now - lastAttempt > backOff) {
                lastAttempt = now;
                // The wait doubles with each attempt up to the maximum: a first wait of 5 s and a
                // maximum of 60 s would give 5, 10, 20, 40, 60. A connection seen in between
                // starts it over.
                if (backOff < maximumBackOffS) {
                    backOff = std::min<long long>(2 * backOff, maximumBackOffS);
                }
                Connect();
            }
            if (!enabled_.load() || generation_.load() != g) {
                break;
            }
            // In steps: a switch-off from another thread joins this one and waits at most a step.
            for (int waited = 0; waited < updaterPassMs && enabled_.load() && generation_.load() == g;
                 waited += updaterStepMs) {
                clock_.SleepFor(std::chrono::milliseconds(updaterStepMs));
            }
        }
    } catch (const std::exception& e) {
        // An exception leaving a thread function would end the program; here it ends the updater,
        // with enabled_ unchanged.
        Log().addFormat("MQTT Client: updater ended: %s", e.what());
    } catch (int code) {
        Log().addFormat("MQTT Client: updater ended: code %d", code);
    } catch (const char* text) {
        Log().addFormat("MQTT Client: updater ended: %s", text);
    }
    // A default id equals no running thread, so later calls take the joining path.
    updaterId_.store(std::thread::id());
}

// Runs on the updater. The texts go out together when one differs from the last set or when more
// than telemetryPeriodS seconds have passed, so an unchanged robot still reports.
void MqttClient::SendData()
{
    TelemetryData fresh;
    fresh.CollectData(rm_);
    const long long now = NowS();
    const std::string base = GetTopicBase();
    if (fresh != telemetry_ || now > lastTelemetryS_ + telemetryPeriodS) {
        lastTelemetryS_ = now;
        // After the swap telemetry_ holds the new values: the baseline for the next comparison and
        // the storage the table below points into.
        telemetry_.swap(fresh);
        const std::pair<const char*, const std::string*> texts[] = {
            {MqttTopics::StatusCurrentCommandTopic, &telemetry_.CurrentCommand},
            {MqttTopics::StatusErrorCodesTopic, &telemetry_.ErrorCodes},
            {MqttTopics::StatusErrorStringTopic, &telemetry_.ErrorString},
            {MqttTopics::StatusLastMessageTopic, &telemetry_.LastMessage},
            {MqttTopics::StatusProgramRunningTopic, &telemetry_.ProgramRunning},
            {MqttTopics::StatusSubProgramsTopic, &telemetry_.SubPrograms},
            {MqttTopics::StatusTemperaturesPCBTopic, &telemetry_.TemperaturesPCB},
            {MqttTopics::StatisticsProgramStartsTopic, &telemetry_.ProgramStarts},
            {MqttTopics::StatisticsUpTimeCompleteTopic, &telemetry_.UpTimeComplete},
            {MqttTopics::StatisticsUpTimeEnabledTopic, &telemetry_.UpTimeEnabled},
            {MqttTopics::StatisticsUpTimeLastTopic, &telemetry_.UpTimeLast},
            {MqttTopics::StatisticsUpTimeMotionTopic, &telemetry_.UpTimeMotion},
        };
        for (const auto& t : texts) {
            PublishMessage(base + t.first, *t.second, 0, false);
        }
    }
    const std::pair<CameraData*, const char*> cameras[] = {{&environment_, MqttTopics::ImageEnvironmentTopic},
                                                           {&workarea_, MqttTopics::ImageWorkareaTopic}};
    for (const auto& c : cameras) {
        // CollectData runs once the period has passed, as && stops before it otherwise. When it
        // returns false, lastPublication stays put and the next pass tries again.
        if (now > c.first->lastPublication + picturePeriodS && c.first->CollectData()) {
            c.first->lastPublication = static_cast<std::int32_t>(now);
            PublishMessage(base + c.second, c.first->picture.data(), static_cast<int>(c.first->picture.size()), 0,
                           false);
        }
    }
}

// ---- callbacks' effects ----

void MqttClient::OnConnect()
{
    Log().add("MQTT-Client: Connected");
    // The library holds its own lock while it calls back, and publishing takes the client mutex,
    // which other threads hold while they call the library: the updater sends the basic data.
    basicDataPending_.store(true);
    // connected_ goes last: the updater tests it first and must then find the basic data already
    // requested.
    connected_.store(true);
    CallInfoChanged();
}

void MqttClient::OnConnectFailure()
{
    Log().add("MQTT-Client: Connect failed");
    connected_.store(false);
}

void MqttClient::OnConnectionLost()
{
    Log().add("MQTT-Client: Connection lost");
    connected_.store(false);
    CallInfoChanged();
}

void MqttClient::OnDisconnect()
{
    // connected_ is left alone here, since Disconnect cleared it before asking the library.
    Log().add("MQTT-Client: Disconnected");
    CallInfoChanged();
}

void MqttClient::OnDisconnectFailure()
{
    Log().add("MQTT-Client: Disconnect failed");
    CallInfoChanged();
}

void MqttClient::OnSendFailure()
{
    Log().add("MQTT-Client: Send failed");
}

// Ends the wait in Disconnect when this is the awaited token: with 17 pending, delivery of 16
// changes nothing and delivery of 17 sets -1.
void MqttClient::OnMessageDelivered(int token)
{
    int expected = token;
    pendingToken_.compare_exchange_strong(expected, -1);
}

} // namespace Cloud
