#!/usr/bin/env bash
# The wall between the editor and its confined helper, read off the built binaries:
# the editor neither imports a decoder nor holds a reader of its own, so that no call in
# it can decode an untrusted file unconfined; the helper neither imports an encoder nor
# holds a writer, nor any of the editor's rooms.
set -euo pipefail
editor=$1 helper=$2
failed=0

# Lines of the binary's symbols (demangled) that match the pattern, with a title.
crossing() {
    local what=$1 binary=$2 pattern=$3 symbols
    symbols=$(nm -C "${@:4}" "$binary" | grep -E "$pattern" || true)
    if [[ -n $symbols ]]; then
        echo "$(basename "$binary") $what:" >&2
        echo "$symbols" | head -20 >&2
        failed=1
    fi
}

# Decoding entries of zlib, ISA-L, libdeflate, libjpeg, libpng and libtiff.
decoders='\b(inflate[A-Za-z0-9_]*|uncompress[A-Za-z0-9_]*|isal_inflate[a-z_]*|libdeflate_[a-z_]*decompress[a-z_]*|jpeg_(CreateDecompress|start_decompress|finish_decompress|destroy_decompress|read_[a-z_]+)|png_create_read_struct|png_read_[a-z_]+|TIFF(Open|Client|Read)[A-Za-z]*)\b'
# Encoding entries of the same libraries.
encoders='\b(deflate[A-Za-z0-9_]*|compress2?|libdeflate_[a-z_]*compress[a-z_]*|isal_deflate[a-z_]*|jpeg_(CreateCompress|start_compress|finish_compress|destroy_compress|set_defaults|write_[a-z_]+)|png_create_write_struct|png_write_[a-z_]+|TIFFWrite[A-Za-z]*)\b'
# Our own readers, and the helper's reading of a file.
readers='\b(readClean[A-Za-z]+|readXpm|xpmDeclaredSize|PixelReader::|cleanFileReaderFor|inflateRows|unfilter|Handover::|ToldRows::|CopiedMemory::|KeptFile::)\b'
# Our own writers, and the editor's rooms: its header checks and its side of the wire.
editorsCode='\b(writePng|writeXpm|writeEncoding|prepareEncoding|encodeImage|deflateInPieces|checkHeader|headerSize|DecoderClient::|PixelCopy::|VouchedCopy::|Conversation::|HelperProcess::)\b'

crossing "imports a decoder" "$editor" "U .*$decoders" -D --undefined-only
crossing "defines a reader" "$editor" "$readers" --defined-only
crossing "imports an encoder" "$helper" "U .*$encoders" -D --undefined-only
crossing "defines code of the editor's" "$helper" "$editorsCode" --defined-only
exit $failed
