// Connection, registry mirror, HAL reads and permissions of the PipeWire backend.
#include "platform/pipewire/pw_audio.h"

#include <dirent.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/audio_platform.h"
#include "platform/pipewire/pw_records.h"
#include "platform/utf8.h"

namespace tern::pw {

namespace {

// Goes into the tv_nsec of a timespec whose seconds are 0, so it must stay below 1'000'000'000.
constexpr uint64_t kReconnectNs = 250'000'000;
// The longest the constructor blocks for the first view. After it the backend is handed out as it
// is, and the loop thread goes on by itself.
constexpr auto kFirstConnectWait = std::chrono::seconds(3);
// Compared whole with media.class in onGlobal: only nodes of exactly this class are asked for
// their Props.
constexpr const char* kStreamOutput = "Stream/Output/Audio";

// ---- listener tables (loop thread) ----

// Our callbacks run inside the server library's C code, which an exception must never unwind
// (that ends the process). Out of memory halfway through an update, the mirror is rebuilt from
// a new connection instead.
template <typename Update>
void shielded(PipeWireAudio* audio, Update&& update) noexcept {
    try {
        update();
    } catch (...) {
        // This only arms the timer. The teardown must not happen here, because it would free the
        // proxy whose listener is still on the stack.
        audio->onCallbackFailed();
    }
}

// `data` is the Node that onGlobal passed to listen(). An info event flags what changed in
// change_mask, and a field without its flag keeps the value from an earlier event.
void nodeInfo(void* data, const pw_node_info* info) {
    auto* n = static_cast<PipeWireAudio::Node*>(data);
    shielded(n->owner, [&] {
        n->owner->assertLoopThread();
        if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
            n->state = pw_node_state_as_string(info->state);
        }
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
            readNodeProps(*n, info->props);
        }
        n->owner->onMirrorChanged();
    });
}

// The floats of an array pod, at most `limit` of them; none for anything else.
std::optional<std::vector<float>> floatsOf(const spa_pod* pod, uint32_t limit) {
    // Type and element size are both checked before the copy, since the pod comes from another
    // process and its bytes are about to be read as floats.
    if (!spa_pod_is_array(pod) || SPA_POD_ARRAY_VALUE_TYPE(pod) != SPA_TYPE_Float ||
        SPA_POD_ARRAY_VALUE_SIZE(pod) != sizeof(float)) {
        return std::nullopt;
    }
    std::vector<float> values(limit);
    // The copy returns how many values it wrote, which trims the vector: a stereo array with a
    // limit of 64 ends with 2 values. An empty array gives an empty vector, which silencedInMixer
    // does not count as silence.
    values.resize(spa_pod_copy_array(pod, SPA_TYPE_Float, values.data(), limit));
    return values;
}

// A playback stream's Props: the mute and volume controls the mixer sets. Keys a node does not
// send keep their last value, as a change may carry only some of them.
void nodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* n = static_cast<PipeWireAudio::Node*>(data);
    shielded(n->owner, [&] {
        n->owner->assertLoopThread();
        // The cast to spa_pod_object below holds only for an object pod, so anything else is
        // dropped before it.
        if (id != SPA_PARAM_Props || param == nullptr || !spa_pod_is_object(param)) return;
        constexpr uint32_t kMaxChannels = 64;
        const auto* object = reinterpret_cast<const spa_pod_object*>(param);
        const spa_pod_prop* prop = nullptr;
        SPA_POD_OBJECT_FOREACH(object, prop) {
            bool b = false;
            float f = 0.0f;
            switch (prop->key) {
                case SPA_PROP_mute:
                    // The getter returns 0 only for a pod of the right type, so a malformed value
                    // leaves the control as last heard. The other cases work the same way.
                    if (spa_pod_get_bool(&prop->value, &b) == 0) n->mute = b;
                    break;
                case SPA_PROP_softMute:
                    if (spa_pod_get_bool(&prop->value, &b) == 0) n->softMute = b;
                    break;
                case SPA_PROP_volume:
                    if (spa_pod_get_float(&prop->value, &f) == 0) n->volume = f;
                    break;
                case SPA_PROP_channelVolumes:
                    if (auto v = floatsOf(&prop->value, kMaxChannels)) n->channelVolumes = *v;
                    break;
                case SPA_PROP_softVolumes:
                    if (auto v = floatsOf(&prop->value, kMaxChannels)) n->softVolumes = *v;
                    break;
                default:
                    break;
            }
        }
        n->owner->onMirrorChanged();
    });
}

// The listener hook keeps a pointer to this table and not a copy, so it has static lifetime.
// Value-initialising it leaves the callbacks we do not handle null, and the library skips those.
const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = nodeInfo;
    e.param = nodeParam;
    return e;
}();

void clientInfo(void* data, const pw_client_info* info) {
    auto* c = static_cast<PipeWireAudio::Client*>(data);
    shielded(c->owner, [&] {
        c->owner->assertLoopThread();
        if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) && info->props) {
            readClientProps(*c, info->props);
        }
        c->owner->onMirrorChanged();
    });
}

const pw_client_events kClientEvents = [] {
    pw_client_events e{};
    e.version = PW_VERSION_CLIENT_EVENTS;
    e.info = clientInfo;
    return e;
}();

void portInfo(void* data, const pw_port_info* info) {
    auto* port = static_cast<PipeWireAudio::Port*>(data);
    shielded(port->owner, [&] {
        port->owner->assertLoopThread();
        // Read without looking at change_mask: a port's direction is fixed for its life and comes
        // with each info, while the properties come only when flagged.
        port->output = info->direction == PW_DIRECTION_OUTPUT;
        if ((info->change_mask & PW_PORT_CHANGE_MASK_PROPS) && info->props) {
            readPortProps(*port, info->props);
        }
        port->owner->onMirrorChanged();
    });
}

const pw_port_events kPortEvents = [] {
    pw_port_events e{};
    e.version = PW_VERSION_PORT_EVENTS;
    e.info = portInfo;
    return e;
}();

// `key` and `value` may be null, and null has a meaning of its own in onMetadata, so both are
// passed on untouched. The value's type is ignored.
int metaProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* m = static_cast<PipeWireAudio::Meta*>(data);
    shielded(m->owner, [&] {
        m->owner->assertLoopThread();
        m->owner->onMetadata(*m, subject, key, value);
    });
    return 0;
}

const pw_metadata_events kMetaEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = metaProperty;
    return e;
}();

void registryGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                    const spa_dict* props) {
    auto* audio = static_cast<PipeWireAudio*>(data);
    shielded(audio, [&] {
        audio->assertLoopThread();
        audio->onGlobal(id, type, props);
    });
}

void registryGlobalRemove(void* data, uint32_t id) {
    auto* audio = static_cast<PipeWireAudio*>(data);
    shielded(audio, [&] {
        audio->assertLoopThread();
        audio->onGlobalRemove(id);
    });
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = registryGlobal;
    e.global_remove = registryGlobalRemove;
    return e;
}();

void coreDone(void* data, uint32_t id, int seq) {
    auto* audio = static_cast<PipeWireAudio*>(data);
    shielded(audio, [&] {
        audio->assertLoopThread();
        audio->onCoreDone(id, seq);
    });
}

// Needs no shield: onCoreError only counts the failure and arms the timer, and builds no string or
// container that could throw.
void coreError(void* data, uint32_t id, int, int res, const char*) {
    auto* audio = static_cast<PipeWireAudio*>(data);
    audio->assertLoopThread();
    audio->onCoreError(id, res);
}

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = coreDone;
    e.error = coreError;
    return e;
}();

// If the reconnection itself throws, shielded arms this same timer again, so the attempts go on.
void reconnectTimer(void* data, uint64_t) {
    auto* audio = static_cast<PipeWireAudio*>(data);
    shielded(audio, [&] {
        audio->assertLoopThread();
        audio->onReconnectTimer();
    });
}

}  // namespace

// ---- connection ----

std::string connectionFailureHint() {
    // The result is meant to be appended to a message, hence the leading space in the texts below;
    // it is empty when descriptors do not explain the failure.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        // opendir needs a descriptor itself, so failing with one of these two errors already
        // answers the question. Any other error says nothing about the limit.
        if (errno != EMFILE && errno != ENFILE) return {};
        return " (no file descriptor left: the limit is " + std::to_string(limit.rlim_cur) + ")";
    }
    size_t open = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..". The descriptor opendir holds for this listing is counted as well.
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    // A stream's buffers take a few descriptors each, and the server sends them all at once.
    constexpr size_t kHeadroom = 16;
    // With a limit of 1024, 1007 open entries give 1023 and no hint, while 1008 give 1024 and the
    // hint.
    if (open + kHeadroom < limit.rlim_cur) return {};
    return " (too few file descriptors: " + std::to_string(open) + " of " +
           std::to_string(limit.rlim_cur) + " in use)";
}

// The order is fixed: the loop, the context on top of it, the thread, and then, under the loop
// lock, the timer and the first connection. The thread is already running by then, so the lock is
// what keeps the callbacks out meanwhile.
PipeWireAudio::PipeWireAudio() {
    pw_init(nullptr, nullptr);
    // Each step may fail for want of memory or descriptors: the backend then stays without a
    // connection, and every caller finds no audio server instead of a crash.
    loop_.reset(pw_thread_loop_new("tern.pipewire", nullptr));
    if (loop_.get() != nullptr) {
        context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
    }
    // Without a loop there is no context either, so the first test also keeps pw_thread_loop_start
    // from being called with a null loop.
    if (!context_ || pw_thread_loop_start(loop_.get()) != 0) {
        // The context goes first, as it was made on the loop.
        context_.reset();
        loop_.reset();
        return;
    }
    bool connected = false;
    {
        LoopLock lock(loop_);
        // Made before connectLocked, which arms it when the connection fails. Without it a server
        // that starts later would not be found.
        reconnectTimer_ =
            pw_loop_add_timer(pw_thread_loop_get_loop(loop_.get()), reconnectTimer, this);
        connectLocked();
        // Read under the lock, because from here on the loop thread may replace core_.
        connected = core_ != nullptr;
    }
    // With no server there is nothing to wait for: the timer keeps trying in the background and
    // the caller is not held up.
    if (!connected) return;
    // The first reads should see the graph as it is, not an empty mirror.
    const auto until = std::chrono::steady_clock::now() + kFirstConnectWait;
    // The loop lock is released by now, and has to be: the loop thread needs it to run the two
    // sync rounds that end in onCoreDone setting ready_.
    MutexLock lock(readyMutex_);
    // Waits again after a spurious wakeup. The deadline is absolute, so repeated wakeups do not
    // lengthen the wait.
    while (!ready_ && lock.waitUntil(readyCv_, until) != std::cv_status::timeout) {
    }
}

PipeWireAudio::~PipeWireAudio() {
    // No notice may run into a backend that is going away.
    notices_.clear();
    {
        LoopLock lock(loop_);
        // Off the data thread before it goes, whichever node it reads through.
        if (mic_) detachMicLocked();
        mic_.reset();
        // The streams go while the loop is locked and the core still exists, and before the maps
        // that own their aggregates are cleared. disconnectLocked then finds no aggregate left to
        // visit.
        for (auto& [id, agg] : aggregates_)
            destroyTapStreamLocked(*agg);
        aggregates_.clear();
        taps_.clear();
        disconnectLocked();
        // Removed under the same lock as the disconnection, so the timer cannot fire in between
        // and connect again.
        if (reconnectTimer_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_.get()), reconnectTimer_);
            reconnectTimer_ = nullptr;
        }
    }
    // Outside the lock on purpose: stopping joins the loop thread, which may need the lock to
    // finish, so holding it here would deadlock.
    if (loop_.get() != nullptr) pw_thread_loop_stop(loop_.get());
    context_.reset();
    loop_.reset();
}

// Runs with the loop locked or on the loop thread, and expects the old connection to be gone. It
// only starts a connection: the graph counts as seen when onCoreDone has finished both rounds.
void PipeWireAudio::connectLocked() {
    if (!context_) return;
    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) {
        // The time is relative and has no interval, so the timer fires once. Each failed attempt
        // must arm it again.
        timespec t{0, long(kReconnectNs)};
        if (reconnectTimer_ != nullptr) {
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), reconnectTimer_, &t, nullptr,
                                 false);
        }
        return;
    }
    // A hook must be zeroed before it is added, and this one is used again for every connection.
    spa_zero(coreListener_);
    pw_core_add_listener(core_.get(), &coreListener_, &kCoreEvents, this);
    registry_.reset(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0)));
    if (!registry_.get()) {
        // Without the registry nothing can be seen: as good as no connection; try again later.
        spa_hook_remove(&coreListener_);
        // The listener came off first, as its hook is linked into the core that is released here.
        core_.reset();
        timespec t{0, long(kReconnectNs)};
        if (reconnectTimer_ != nullptr) {
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), reconnectTimer_, &t, nullptr,
                                 false);
        }
        return;
    }
    registry_.listen(&kRegistryEvents, this);
    // The server answers in order, so the done for this sync comes after the globals that the
    // registry request above makes it send. Stage 1 means waiting for that done; until the stage
    // is 0 again, onMirrorChanged does nothing.
    initialSyncStage_ = 1;
    syncSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
}

void PipeWireAudio::disconnectLocked() {
    // Streams and proxies belong to the core, so the microphone, the tap streams and the mirrored
    // objects all go before core_ is released further down.
    if (mic_) destroyMicStreamLocked();
    for (auto& [id, agg] : aggregates_)
        destroyTapStreamLocked(*agg);
    node_.reset();
    // A new server has none of the old one's nodes.
    nodeCarriedMic_ = false;
    nodes_.clear();
    clients_.clear();
    ports_.clear();
    links_.clear();
    metas_.clear();
    registry_.reset();
    if (core_) {
        spa_hook_remove(&coreListener_);
        core_.reset();
    }
    // With core_ empty as well, the rebuild below publishes a view that is not connected, and HAL
    // reads return kAudioHardwareNotRunningError until the next connection is complete.
    initialSyncStage_ = 0;
    rebuildViewLocked();
    checkInputLocked();
}

void PipeWireAudio::onCoreDone(uint32_t id, int seq) {
    // Drops the answer to any sync but the latest, and any done that arrives when no first round
    // is running.
    if (id != PW_ID_CORE || seq != syncSeq_ || initialSyncStage_ == 0) return;
    if (initialSyncStage_ == 1) {
        // The globals are in and bound; one more round brings their info.
        initialSyncStage_ = 2;
        // The binds were sent while the globals came in, so this sync is queued behind them and
        // its done follows the info they bring.
        syncSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
        return;
    }
    // Must be 0 before onMirrorChanged, which returns at once otherwise. The connection is counted
    // before it too, so that the view published there carries the new generation.
    initialSyncStage_ = 0;
    ++connections_;
    onMirrorChanged();
    {
        MutexLock lock(readyMutex_);
        // Set only after the view is published, so a constructor that wakes up on it finds the
        // complete graph.
        ready_ = true;
    }
    readyCv_.notify_all();
}

void PipeWireAudio::onCoreError(uint32_t id, int res) {
    // The daemon went away, or the connection broke (a protocol error: no descriptor left to
    // receive a buffer's memory): tear down outside this callback and try again.
    if (id == PW_ID_CORE && (res == -EPIPE || res == -EPROTO)) {
        ++coreFailures_;
        // One nanosecond and not zero, because a zero time would disarm the timer. It fires on the
        // loop's next round, after this callback has returned.
        timespec t{0, 1};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), reconnectTimer_, &t, nullptr,
                             false);
    }
}

// Called from a catch block inside a noexcept function, so nothing here may throw. The mirror may
// be half updated at this point; it is dropped as a whole when the timer fires.
void PipeWireAudio::onCallbackFailed() {
    assertLoopThread();
    timespec t{0, long(kReconnectNs)};
    if (reconnectTimer_ != nullptr) {
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), reconnectTimer_, &t, nullptr,
                             false);
    }
}

void PipeWireAudio::onReconnectTimer() {
    // A timer armed by a failed attempt finds no core. One armed by a broken connection or a
    // failed callback still has the old one, which must go first.
    if (core_) disconnectLocked();
    connectLocked();
}

// ---- mirror ----

void PipeWireAudio::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    auto* registry = reinterpret_cast<pw_registry*>(registry_.get());
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        // Nodes, clients, ports and metadata follow one pattern: bind, listen with the raw
        // pointer, then move the owner into its map. Moving the unique_ptr leaves the object where
        // it is, so the listener's pointer stays valid.
        auto n = std::make_unique<Node>();
        n->owner = this;
        n->id = id;
        // Taken from the global's own properties, because whether to subscribe to Props is decided
        // below, before any info has arrived.
        n->mediaClass = textProp(props, PW_KEY_MEDIA_CLASS);
        n->name = textProp(props, PW_KEY_NODE_NAME);
        n->proxy.reset(static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
        // A failed bind leaves no record at all, rather than one that would never hear an update.
        if (!n->proxy) return;
        n->proxy.listen(&kNodeEvents, n.get());
        // A playback stream's mute and volume come as its Props, now and on every change.
        if (n->mediaClass == kStreamOutput) {
            uint32_t ids[] = {SPA_PARAM_Props};
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy.get()), ids, 1);
        }
        // No onMirrorChanged here: the bound node's info event follows and triggers it. Clients
        // and ports do the same.
        nodes_[id] = std::move(n);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        auto c = std::make_unique<Client>();
        c->owner = this;
        c->id = id;
        c->proxy.reset(static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
        if (!c->proxy) return;
        c->proxy.listen(&kClientEvents, c.get());
        clients_[id] = std::move(c);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        auto p = std::make_unique<Port>();
        p->owner = this;
        p->id = id;
        // A missing or negative id leaves nodeId at kNoObject, so the port matches no node.
        if (auto n = intProp(props, PW_KEY_NODE_ID); n && *n >= 0) p->nodeId = uint32_t(*n);
        p->proxy.reset(static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0)));
        if (!p->proxy) return;
        p->proxy.listen(&kPortEvents, p.get());
        ports_[id] = std::move(p);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        auto l = std::make_unique<Link>();
        // A link is not bound: the global's properties fill its record. The cast assigns just the
        // record part of the Link. As no info event will follow, the mirror change is reported
        // right here.
        static_cast<LinkRecord&>(*l) = linkRecordOf(id, props);
        links_[id] = std::move(l);
        onMirrorChanged();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Factory) == 0) {
        if (textProp(props, PW_KEY_FACTORY_NAME) == "link-factory") {
            // Kept by id so that onGlobalRemove can take it out again; the view only asks whether
            // any is left.
            linkFactories_.insert(id);
            onMirrorChanged();
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const std::string name = textProp(props, PW_KEY_METADATA_NAME);
        // Other metadata objects are not bound, so their changes cause no rebuild.
        if (name != "default" && name != "settings") return;
        auto m = std::make_unique<Meta>();
        m->owner = this;
        m->id = id;
        m->name = name;
        m->proxy.reset(static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
        if (!m->proxy) return;
        m->proxy.listen(&kMetaEvents, m.get());
        metas_[id] = std::move(m);
    }
}

void PipeWireAudio::onGlobalRemove(uint32_t id) {
    // Added up rather than joined with ||, so that every map is tried. An id we never kept, such
    // as that of an ignored metadata object, gives 0 and no rebuild.
    if (nodes_.erase(id) + clients_.erase(id) + ports_.erase(id) + links_.erase(id) +
            metas_.erase(id) + linkFactories_.erase(id) >
        0) {
        onMirrorChanged();
    }
}

void PipeWireAudio::onMetadata(Meta& meta, uint32_t subject, const char* key, const char* value) {
    // Only the core's keys are kept: a stream's keys (a move's target, which the session manager
    // clears as a whole when it is done with it) never touch the defaults.
    if (subject != PW_ID_CORE) return;
    // A null key drops every value of the subject, and a null value drops just that key.
    if (key == nullptr) {
        meta.values.clear();
    } else if (value == nullptr) {
        // Looked up in the same cleaned form it was stored under; with the raw bytes, a key that
        // had to be repaired would not be found.
        meta.values.erase(validUtf8(key));
    } else {
        meta.values[validUtf8(key)] = validUtf8(value);
    }
    onMirrorChanged();
}

void PipeWireAudio::onMirrorChanged() {
    // Until the first round is complete the mirror is partial; it is rebuilt once then.
    if (initialSyncStage_ != 0) return;
    // First, because checkHoldersLocked below reads view_ and would otherwise compare against the
    // graph before this change.
    rebuildViewLocked();
    reconcileLinksLocked();
    checkInputLocked();
    checkHoldersLocked();
    // A start waiting for its links to be seen looks again.
    pw_thread_loop_signal(loop_.get(), false);
}

// Loop thread: a process whose capture runs now and did not before may be the call application
// a recording waits for; it is told at once rather than at the supervision's next round.
void PipeWireAudio::checkHoldersLocked() {
    std::set<AudioObjectID> capturing;
    {
        // Held only while the ids are collected: observers are notified without it, so one that
        // reads a HAL property from its callback does not deadlock.
        MutexLock lock(viewMutex_);
        for (const ProcRow& row : view_.procs) {
            if (row.input) capturing.insert(row.id);
        }
    }
    bool appeared = false;
    // Only arrivals count. From {A} to {A, B} gives a notice, from {A, B} to {A} none.
    for (AudioObjectID id : capturing)
        appeared = appeared || capturing_.count(id) == 0;
    // Stored even when nothing appeared, so a process that stops capturing and later starts again
    // is announced again.
    capturing_ = std::move(capturing);
    // One notice however many processes appeared; it does not say which, so an observer has to
    // read the process list.
    if (appeared) holderNotices_.notify();
}

AudioHal::HolderToken PipeWireAudio::addHolderObserver(std::function<void()> appeared) {
    return holderNotices_.add(std::move(appeared));
}

void PipeWireAudio::removeHolderObserver(HolderToken token) {
    holderNotices_.remove(token);
}

void PipeWireAudio::rebuildViewLocked() {
    HalView v;
    // Both are needed: a core whose first rounds are still running has a partial mirror, and that
    // must not be published as the graph.
    if (core_ != nullptr && initialSyncStage_ == 0) {
        GraphRecords records;
        // The lists hold bare pointers into the mirror, good only until buildGraphView returns.
        // They take the mirror's own order, and buildGraphView needs ascending ids.
        auto borrow = [](const auto& mirror, auto& list) {
            list.reserve(mirror.size());
            for (const auto& [id, record] : mirror)
                list.push_back(record.get());
        };
        borrow(nodes_, records.nodes);
        borrow(clients_, records.clients);
        borrow(ports_, records.ports);
        borrow(links_, records.links);
        borrow(metas_, records.metadata);
        records.linkFactoryVisible = !linkFactories_.empty();
        records.selectedSource = selectedSource_;
        records.self = int32_t(getpid());
        GraphView built = buildGraphView(records, processIds_);
        v = std::move(built.hal);
        // Fed into the next build, which is how a process keeps its id from view to view.
        processIds_ = std::move(built.ids);
    } else {
        // Only the keys go. `next` keeps its value, so the numbering does not start over after a
        // reconnection.
        processIds_.byKey.clear();
    }
    // buildGraphView leaves the generation at 0, so it is filled in for both branches.
    v.generation = connections_;
    // Taken only for the swap, so HAL reads on other threads do not wait while a view is built.
    MutexLock lock(viewMutex_);
    view_ = std::move(v);
}

// Returns a copy, so a caller can look at several fields of one moment without holding the lock.
HalView PipeWireAudio::view() const {
    MutexLock lock(viewMutex_);
    return view_;
}

// ---- HAL reads ----

namespace {

// The binary search relies on procs being in ascending id. The result points into `v`, so it is
// good only while the caller keeps that view in place, under viewMutex_ for the reads below.
const ProcRow* findProc(const HalView& v, AudioObjectID id) {
    auto it = std::lower_bound(v.procs.begin(), v.procs.end(), id,
                               [](const ProcRow& r, AudioObjectID x) { return r.id < x; });
    return it != v.procs.end() && it->id == id ? &*it : nullptr;
}

// The process's text property for `selector`; none for a selector that is not one.
const std::optional<std::string>* processText(const ProcRow& p, uint32_t selector) {
    // Two kinds of nothing: a null pointer means the selector is not a text property, while a
    // pointer to an empty optional means it is one but this process has no value for it.
    switch (selector) {
        case kAudioProcessPropertyBundleID:
            return &p.bundle;
        case kTernProcessPropertyAppName:
            return &p.appName;
        case kTernProcessPropertyBinary:
            return &p.binary;
        case kTernProcessPropertyPortalAppId:
            return &p.portalAppId;
        case kTernProcessPropertyAppId:
            return &p.appId;
        default:
            return nullptr;
    }
}

// The process's devices in `scope`; none for a scope that has none.
const std::vector<AudioObjectID>* devicesIn(const ProcRow& p, uint32_t scope) {
    if (scope == kAudioObjectPropertyScopeOutput) return &p.devices;
    if (scope == kAudioObjectPropertyScopeInput) return &p.inputDevices;
    return nullptr;
}

bool isProcessText(uint32_t selector) {
    // Asks about an empty row, since only the selector decides whether the pointer is null. The
    // pointer is never followed, as the row is a temporary.
    return processText(ProcRow{}, selector) != nullptr;
}

OSStatus copyScalar(uint32_t value, uint32_t& dataSize, void* data) {
    // On an error neither the buffer nor dataSize is touched. On success dataSize becomes 4, even
    // if the buffer was larger.
    if (dataSize < sizeof(value) || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, &value, sizeof(value));
    dataSize = sizeof(value);
    return kAudioHardwareNoError;
}

OSStatus copyArray(const AudioObjectID* ids, size_t count, uint32_t& dataSize, void* data) {
    // A short buffer is filled with the whole ids that fit and is no error: 3 ids into 10 bytes
    // copy 2 and report 8. With nothing to copy, `data` may be null.
    const size_t n = std::min<size_t>(count, dataSize / sizeof(AudioObjectID));
    if (n > 0) {
        if (data == nullptr) return kAudioHardwareBadPropertySizeError;
        std::memcpy(data, ids, n * sizeof(AudioObjectID));
    }
    dataSize = uint32_t(n * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
}

}  // namespace

OSStatus PipeWireAudio::getPropertyDataSize(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            uint32_t& dataSize) {
    MutexLock lock(viewMutex_);
    // A reference and not a copy, so the lock has to be held until the return.
    const HalView& v = view_;
    if (!v.connected) return kAudioHardwareNotRunningError;
    if (object == kAudioObjectSystemObject) {
        if (address.selector == kAudioHardwarePropertyProcessObjectList) {
            dataSize = uint32_t(v.procs.size() * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        if (address.selector == kAudioHardwarePropertyDefaultOutputDevice ||
            address.selector == kAudioHardwarePropertyServerGeneration) {
            dataSize = 4;
            return kAudioHardwareNoError;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    if (const ProcRow* p = findProc(v, object)) {
        if (address.selector == kAudioProcessPropertyDevices) {
            const std::vector<AudioObjectID>* devices = devicesIn(*p, address.scope);
            if (devices == nullptr) return kAudioHardwareUnknownPropertyError;
            dataSize = uint32_t(devices->size() * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        if (isProcessText(address.selector)) {
            dataSize = kStringRefSize;
        } else {
            dataSize = 4;
        }
        return kAudioHardwareNoError;
    }
    if (v.deviceUIDs.count(object) && address.selector == kAudioDevicePropertyDeviceUID) {
        dataSize = kStringRefSize;
        return kAudioHardwareNoError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus PipeWireAudio::getPropertyData(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        uint32_t& dataSize, void* data) {
    MutexLock lock(viewMutex_);
    const HalView& v = view_;
    if (!v.connected) return kAudioHardwareNotRunningError;
    const uint32_t sel = address.selector;
    if (object == kAudioObjectSystemObject) {
        if (sel == kAudioHardwarePropertyProcessObjectList) {
            // The list may have changed since the caller asked for its size, so it gets what fits
            // now, and dataSize says how much that was.
            const size_t want = std::min<size_t>(v.procs.size(), dataSize / sizeof(AudioObjectID));
            if (want > 0 && data == nullptr) return kAudioHardwareBadPropertySizeError;
            auto* out = static_cast<unsigned char*>(data);
            size_t written = 0;
            for (; written < want; ++written) {
                // The ids sit inside the rows and not in an array of their own, so they are copied
                // one by one. memcpy makes no demand on the caller's alignment.
                std::memcpy(out + written * sizeof(AudioObjectID), &v.procs[written].id,
                            sizeof(AudioObjectID));
            }
            dataSize = uint32_t(written * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
            // With no default sink the caller gets an error, not an id of kAudioObjectUnknown that
            // it might go on to use.
            if (v.defaultOutput == kAudioObjectUnknown) return kAudioHardwareUnspecifiedError;
            return copyScalar(v.defaultOutput, dataSize, data);
        }
        if (sel == kAudioHardwarePropertyServerGeneration) {
            return copyScalar(v.generation, dataSize, data);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    const ProcRow* p = findProc(v, object);
    if (p == nullptr) {
        // A known device gets a different error from an unknown object: its one property here, the
        // UID, is text and is read through getPropertyString.
        return v.deviceUIDs.count(object) ? kAudioHardwareUnknownPropertyError
                                          : kAudioHardwareBadObjectError;
    }
    switch (sel) {
        case kAudioProcessPropertyPID:
            if (!p->pid) return kAudioHardwareUnspecifiedError;
            return copyScalar(uint32_t(*p->pid), dataSize, data);
        case kAudioProcessPropertyIsRunningInput:
            return copyScalar(p->input ? 1 : 0, dataSize, data);
        case kAudioProcessPropertyIsRunningOutput:
            return copyScalar(p->output ? 1 : 0, dataSize, data);
        case kTernProcessPropertyOutputMuted:
            return copyScalar(p->outputMuted ? 1 : 0, dataSize, data);
        case kAudioProcessPropertyDevices: {
            const std::vector<AudioObjectID>* devices = devicesIn(*p, address.scope);
            if (devices == nullptr) return kAudioHardwareUnknownPropertyError;
            return copyArray(devices->data(), devices->size(), dataSize, data);
        }
        // The text properties end here too, as getPropertyString serves them.
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudio::getPropertyString(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          uint32_t dataSize, std::optional<std::string>& value) {
    // `value` is written only on success, so it keeps the caller's content on this and every other
    // error.
    if (dataSize != kStringRefSize) return kAudioHardwareBadPropertySizeError;
    MutexLock lock(viewMutex_);
    const HalView& v = view_;
    if (!v.connected) return kAudioHardwareNotRunningError;
    if (const ProcRow* p = findProc(v, object)) {
        const std::optional<std::string>* text = processText(*p, address.selector);
        if (text == nullptr) return kAudioHardwareUnknownPropertyError;
        // May be an empty optional: the read succeeds and the process simply has no such text.
        value = *text;
        return kAudioHardwareNoError;
    }
    // The selector belongs to processes but the object is none, so it is the object that is wrong
    // and not the property.
    if (isProcessText(address.selector)) return kAudioHardwareBadObjectError;
    if (address.selector == kAudioDevicePropertyDeviceUID) {
        auto it = v.deviceUIDs.find(object);
        if (it == v.deviceUIDs.end()) return kAudioHardwareBadObjectError;
        value = it->second;
        return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- permissions ----

std::string PipeWireAudio::micPermission() {
    const HalView v = view();
    // Without a server the microphone is not refused; starting it is what fails.
    if (!v.connected) return "granted";
    // A restricted client that can still see a source is granted; denial takes both the
    // restriction and no visible source.
    return v.ownClientRestricted && !v.sourcesVisible ? "denied" : "granted";
}

std::string PipeWireAudio::systemAudioPermission() {
    const HalView v = view();
    if (!v.connected) return "unknown";
    // A sandbox label alone refuses nothing: what counts is whether a tap can be made, that is
    // whether our client sees other clients' outputs and may link them.
    if (!v.ownClientRestricted) return "granted";
    // Both are required: without the factory no link can be made, and without other clients' nodes
    // there is nothing to link to.
    return v.linkFactoryVisible && v.othersVisible ? "granted" : "denied";
}

// `this` is captured bare, so the backend must still exist when the queued call runs. The status
// is read at that moment, not when access is requested.
void PipeWireAudio::requestMicAccess(std::function<void(bool granted)> done) {
    // The server has no prompt: the answer is the status as it stands, given on another thread.
    runOnGlobalQueueAfter(0.0,
                          [this, done = std::move(done)] { done(micPermission() == "granted"); });
}

PipeWireAudio& sharedPipeWireAudio() {
    // Built on first use, so the first caller may block for up to kFirstConnectWait. Later callers
    // get the same backend.
    static PipeWireAudio audio;
    return audio;
}

}  // namespace tern::pw

namespace tern {

AudioPlatform& systemAudioPlatform() {
    auto& audio = pw::sharedPipeWireAudio();
    // One backend fills all four roles of the platform. It is held by a static built after the
    // backend's own, and so destroyed before it.
    static AudioPlatform platform{audio, audio, audio, audio};
    return platform;
}

}  // namespace tern
