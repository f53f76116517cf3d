# quillmere_add_resources(<target> <id> <file> [<id> <file>...]) embeds files into <target>
# as numbered resources that platform::LoadBitmapResource and friends can find.
# (Filled in by the platform layer's resource support.)
function(quillmere_add_resources target)
endfunction()
