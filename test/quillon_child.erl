%% Runs code in a child VM and gives what it wrote to the OS process's standard output,
%% which is where the library's diagnostic lines go.
-module(quillon_child).

-export([stdout/1, stdout/2]).

%% Expr is Erlang source for a sequence of expressions; it must not print through io.
-spec stdout(string()) -> binary().
stdout(Expr) ->
    stdout(Expr, []).

%% Extra code paths (for test modules) are added to the child's path.
-spec stdout(string(), [file:filename()]) -> binary().
stdout(Expr, ExtraPaths) ->
    Erl = os:find_executable("erl"),
    Ebin = filename:dirname(code:which(quillon)),
    Paths = lists:append([["-pa", P] || P <- [Ebin | ExtraPaths]]),
    Args = ["-noshell", "-noinput" | Paths] ++ ["-eval", Expr ++ ", erlang:halt(0)."],
    Port = open_port({spawn_executable, Erl},
                     [{args, Args}, binary, exit_status, use_stdio, hide]),
    case quillon_test_util:collect(Port) of
        {0, Out} -> Out;
        {N, Out} -> error({child_vm_failed, N, Out})
    end.
