// The part of PocketSphinx's and sphinxbase's interfaces the on-device recogniser calls,
// forwarded to the libraries opened on first use (see DeferredLibraries.h).

#include "Platform/Linux/DeferredLibraries.h"

#include <jsgf.h>
#include <pocketsphinx.h>

namespace mirelo {

// A function-local static, built on the first call to this function; C++ makes that initialisation
// happen once even with concurrent callers.
DeferredLibrary& pocketSphinxLibrary() {
    static DeferredLibrary library("libpocketsphinx.so.3");
    return library;
}

// A separate library, because the cmd_ln and jsgf functions live in sphinxbase rather than in
// PocketSphinx.
DeferredLibrary& sphinxBaseLibrary() {
    static DeferredLibrary library("libsphinxbase.so.3");
    return library;
}

} // namespace mirelo

// Each line below gives a return type, a function name, the parameter list and the argument list
// to forward, bound to one of the two libraries.
#define POCKETSPHINX(...) MIRELO_DEFERRED_FUNCTION(mirelo::pocketSphinxLibrary(), __VA_ARGS__)
#define SPHINXBASE(...) MIRELO_DEFERRED_FUNCTION(mirelo::sphinxBaseLibrary(), __VA_ARGS__)

extern "C" {

// These definitions use the C names and signatures the headers declare, so the recogniser's calls
// resolve to them; only the functions listed here can be called, and a new call needs a new line.
POCKETSPHINX(arg_t const*, ps_args, (void), ())
POCKETSPHINX(int, ps_end_utt, (ps_decoder_t * ps), (ps))
POCKETSPHINX(int, ps_free, (ps_decoder_t * ps), (ps))
POCKETSPHINX(char const*, ps_get_hyp, (ps_decoder_t * ps, int32* out_best_score), (ps, out_best_score))
POCKETSPHINX(logmath_t*, ps_get_logmath, (ps_decoder_t * ps), (ps))
POCKETSPHINX(ps_decoder_t*, ps_init, (cmd_ln_t * config), (config))
POCKETSPHINX(int, ps_process_raw,
             (ps_decoder_t * ps, int16 const* data, size_t n_samples, int no_search, int full_utt),
             (ps, data, n_samples, no_search, full_utt))
POCKETSPHINX(int, ps_set_fsg, (ps_decoder_t * ps, const char* name, fsg_model_t* fsg), (ps, name, fsg))
POCKETSPHINX(int, ps_set_search, (ps_decoder_t * ps, const char* name), (ps, name))
POCKETSPHINX(int, ps_start_utt, (ps_decoder_t * ps), (ps))

SPHINXBASE(double, cmd_ln_float_r, (cmd_ln_t * cmdln, char const* name), (cmdln, name))
SPHINXBASE(int, cmd_ln_free_r, (cmd_ln_t * cmdln), (cmdln))
SPHINXBASE(cmd_ln_t*, cmd_ln_parse_r,
           (cmd_ln_t * inout_cmdln, arg_t const* defn, int32 argc, char* argv[], int32 strict),
           (inout_cmdln, defn, argc, argv, strict))
SPHINXBASE(int, fsg_model_free, (fsg_model_t * fsg), (fsg))
SPHINXBASE(fsg_model_t*, jsgf_build_fsg, (jsgf_t * grammar, jsgf_rule_t* rule, logmath_t* lmath, float32 lw),
           (grammar, rule, lmath, lw))
SPHINXBASE(jsgf_rule_t*, jsgf_get_public_rule, (jsgf_t * grammar), (grammar))
SPHINXBASE(void, jsgf_grammar_free, (jsgf_t * jsgf), (jsgf))
SPHINXBASE(jsgf_t*, jsgf_parse_string, (const char* string, jsgf_t* parent), (string, parent))

} // extern "C"
