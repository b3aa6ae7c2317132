# The fault soak, short: a few thousand polls against faulty simulated
# sensors; every stored value checked (label "gateway": also under the
# sanitizers and on armhf).
if(TARGET fentra-soak)
  # Time-outs with room for a loaded machine and the emulator.
  add_test(NAME soak_short COMMAND fentra-soak --polls 2000 --timeout-ms 100 --late-ms 150)
  set_tests_properties(soak_short PROPERTIES LABELS gateway TIMEOUT 600)
endif()
