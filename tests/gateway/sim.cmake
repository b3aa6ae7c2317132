# Simulated sensor suite (label "gateway"), through the RTU master on a
# pseudo-terminal. fentra_gateway_test comes from rtu.cmake.
fentra_gateway_test(sim_test gateway/sim_test.cpp)
