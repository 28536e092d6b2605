# The tests that run longest, with their wall time in seconds on two cores (the slower of the
# Release and sanitizer runs), given to CTest as COST: a parallel run starts them first, so
# none of them is left to run alone at the end. A fresh build tree has no timings of its own
# yet; once CTest has some (Testing/Temporary/CTestCostData.txt), it goes by those.
#
# Most of them wait rather than compute: the two bad-peer downloads make five full gossip
# waits (10 s each there), the window and page tests drive a browser, the interop ping runs
# for over a minute. A test that runs 10 s or more belongs here.
set(VORSEL_TEST_COSTS
  desktop.window 134
  web_browser 99
  InteropTest.PingsToJsSucceedForOverAMinute 61
  WriteFileAtomic.WriterKilledMidWriteNeverLeavesAPartialChunkUnderItsName 60
  EngineBadPeerTest.WrongBytesAreNeverAccepted 54
  HugeAnswerReason.IsLoggedAndReturnedOnlyEscapedAndCut 54
  StoredChunkRoomTest.ANewShareAfterARestartWithAFullStoreIsFetchedFromItsProvider 51
  KadNetwork.TwentyFiveNodes 43
  web_audio_player 37
  web_keyboard 31
  RelayNetwork.RelayOnlyNodesDiscoverEachOtherAndServeAChunk 22
  GossipFlood.ChunkRequestsAreAnsweredWhileGossipFloodsTheNode 18
  RendezvousRounds.RegistrationsOfConnectedPeersStartNoDial 17
  EngineNetworkTest.SharedFileIsFoundDownloadedAndPreviewedByAnotherEngine 14
  KadNetwork.ProviderFloodFromFreshIdentitiesLeavesAskedHonestKey 13
  RelayOnlyInterop.JsPeerReachingTheNodeThroughTheRelayLearnsNoAddressOfIts 13
  GossipNetwork.NeighboursThatNeverReadHoldAtMostTheirBoundsWhileMessagesPassThrough 13
  UnreachableProvider.ChunkRequestEndsWithADialFailureWithinTheRequestTimeOut 12)

# Gives every test of VORSEL_TEST_COSTS its COST. GoogleTest's tests are known only once
# their programs have listed them, inside CTest: so the costs are set by a CTest script read
# after those lists, in every folder that has tests (CTest ignores the names it does not know
# yet, and sets them again in a later folder).
function(vorsel_apply_test_costs dir)
  set(script ${CMAKE_BINARY_DIR}/vorsel_test_costs.cmake)
  set(content "# Generated from cmake/VorselTestCosts.cmake.\n")
  set(pairs ${VORSEL_TEST_COSTS})
  while(pairs)
    list(POP_FRONT pairs name cost)
    string(APPEND content "set_tests_properties(\"${name}\" PROPERTIES COST ${cost})\n")
  endwhile()
  file(CONFIGURE OUTPUT ${script} CONTENT "${content}")
  vorsel_collect_directories(${dir} dirs)
  foreach(d IN LISTS dirs)
    get_property(tests DIRECTORY ${d} PROPERTY TESTS)
    get_property(includes DIRECTORY ${d} PROPERTY TEST_INCLUDE_FILES)
    if(tests OR includes)
      set_property(DIRECTORY ${d} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
  endforeach()
endfunction()
