# Regenerates the sample data and fails when it differs from the committed files.
execute_process(COMMAND ${GENERATOR} ${WORK_DIR}/otc.txt ${WORK_DIR}/nyse_amex.txt
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "sample_data failed: ${result}")
endif()
foreach(pair "otc.txt;otc_forecasts.txt" "nyse_amex.txt;nyse_amex_forecasts.txt")
  list(GET pair 0 made)
  list(GET pair 1 committed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${made}
                          ${DATA_DIR}/${committed} RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "data/${committed} is not what tools/sample_data writes; regenerate it")
  endif()
endforeach()
