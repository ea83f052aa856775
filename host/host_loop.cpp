/*
 * Runs the service loop. The calling thread reads each frame's header and body from the streams
 * and queues it as a Request. Detached worker threads take requests in arrival order and pass each
 * one to serveHostRequest, whose answer parts go out through sendPart. Loop is held by a
 * shared_ptr, so workers still inside the module keep it alive after runHostLoop returns. lock
 * guards the queue, idle, threads and ended; writeLock guards writeFailed and keeps whole frames
 * from interleaving.
 */
#include "host_loop.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host_protocol.h"

namespace {

enum { MAX_THREADS = 64 };

struct Request {
    uint32_t call;
    uint32_t operation;
    std::vector<unsigned char> body;
};

struct Loop {
    HostModule *module;
    HostStreams streams;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Request> queue;
    // Counts workers waiting on arrived; a new thread starts only when queued requests outnumber
    // them.
    int idle = 0;
    int threads = 0;
    bool ended = false;
    std::mutex writeLock;
    bool writeFailed = false;
};

struct Reply {
    Loop *loop;
    uint32_t call;
};

void sendPart(void *context, uint32_t part, const std::vector<unsigned char> &body) {
    Reply *reply = (Reply *)context;
    std::vector<unsigned char> frame;
    frameMessage(&frame, reply->call, part, body);
    std::lock_guard<std::mutex> hold(reply->loop->writeLock);
    // After the first failed write, later parts are dropped rather than written after a frame that
    // may have gone out only in part.
    if (!reply->loop->writeFailed &&
        !reply->loop->streams.write(reply->loop->streams.context, frame.data(), frame.size()))
        reply->loop->writeFailed = true;
}

void worker(std::shared_ptr<Loop> loop) {
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> hold(loop->lock);
            ++loop->idle;
            loop->arrived.wait(hold, [&] { return !loop->queue.empty() || loop->ended; });
            --loop->idle;
            // The queue is empty here only when ended is set, so requests queued before the
            // channel ended are still served.
            if (loop->queue.empty())
                return;
            request = std::move(loop->queue.front());
            loop->queue.pop_front();
        }
        Reply reply = {loop.get(), request.call};
        serveHostRequest(loop->module, request.operation, request.body.data(), request.body.size(), sendPart,
                         &reply);
    }
}

} // namespace

int runHostLoop(HostModule *module, const HostStreams *streams) {
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    loop->module = module;
    loop->streams = *streams;
    int result = 0;
    for (;;) {
        unsigned char header[HOST_FRAME_HEADER];
        if (!streams->read(streams->context, header, sizeof header))
            break;
        Request request;
        uint32_t length = 0;
        if (!readFrameHeader(header, &length, &request.call, &request.operation)) {
            result = 1;
            break;
        }
        request.body.resize(length);
        // A body cut short ends the loop with 0, as a closed channel does; only a bad header gives
        // 1.
        if (length > 0 && !streams->read(streams->context, request.body.data(), length))
            break;
        std::lock_guard<std::mutex> hold(loop->lock);
        loop->queue.push_back(std::move(request));
        // Every waiting request gets a thread: one blocked in the module
        // (a slot event wait, a key pair) never holds up the next.
        if ((int)loop->queue.size() > loop->idle && loop->threads < MAX_THREADS) {
            // threads is never lowered, so at most 64 workers ever start; past that, requests wait
            // in the queue for a worker to come free.
            ++loop->threads;
            std::thread(worker, loop).detach();
        }
        loop->arrived.notify_one();
    }
    std::lock_guard<std::mutex> hold(loop->lock);
    loop->ended = true;
    loop->arrived.notify_all();
    return result;
}
