#pragma once
// Marks the calling thread as running real-time audio code (an audio
// callback) for the life of a scope. Such code must not allocate, free or
// wait on a lock. The mark costs one thread-local increment; the tests link
// a checker that reads it and records every allocation or blocking lock a
// marked thread makes.

namespace tamboril::platform {

// How many real-time scopes the calling thread is inside.
inline thread_local int t_realtime_depth = 0;

class RealtimeScope {
 public:
  RealtimeScope() { ++t_realtime_depth; }
  ~RealtimeScope() { --t_realtime_depth; }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
};

inline bool in_realtime_scope() { return t_realtime_depth > 0; }

}  // namespace tamboril::platform
