# Copies the text file IN to OUT with "\r\n" line ends, as a Windows user's
# text files have them.  cmake -D IN=file -D OUT=file -P crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
