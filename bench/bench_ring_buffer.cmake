tamboril_bench(bench_ring_buffer SOURCES bench_ring_buffer.cpp LIBS tamboril_processor Boost::headers Threads::Threads)
