# shell_quote(OUT TEXT): TEXT as it stands between single quotes in a shell script, each single
# quote in it written as '\'' (so a path with any character in it is one word, taken literally).
function(shell_quote out text)
  string(REPLACE "'" "'\\''" quoted "${text}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()
