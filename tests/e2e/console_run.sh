#!/bin/bash
# Runs the built program once with standard input from a file and checks its
# console bytes: the banner and prompt exactly, the summary's school line, the
# closing prompt last, exit status 0. Nothing here touches the network: the
# Linux run goes into a network namespace of its own, the Windows run into the
# one the test command made.
#   console_run.sh COMMAND... (the program, possibly behind unshare or wine-run)
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

banner=$'=====================================\n    网络环境连通性与 DNS 自检工具\n=====================================\n请输入您的学校名称 (按回车确认): 正在收集网络信息，请稍候...\n'
fail=0

check() {  # check NAME INPUT_FILE EXPECTED_SCHOOL
  local name=$1 input=$2 school=$3
  "${cmd[@]}" <"$input" >"$work/out" 2>"$work/err"
  local status=$?
  local out
  out=$(cat "$work/out"; printf x)
  out=${out%x}
  if [ "$status" -ne 0 ]; then echo "FAIL $name: exit status $status"; cat "$work/err"; fail=1; fi
  if [ "${out:0:${#banner}}" != "$banner" ]; then
    echo "FAIL $name: banner and prompt differ"; od -c "$work/out" | head -20; fail=1
  fi
  case "$out" in *$'\n学校名称:      '"$school"$'\n'*) ;; *) echo "FAIL $name: no school line for '$school'"; fail=1 ;; esac
  case "$out" in *$'注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n正在上报至服务器...\n'*) ;; *) echo "FAIL $name: note and upload lines"; fail=1 ;; esac
  case "$out" in *$'\n按回车键退出...\n') ;; *) echo "FAIL $name: does not end with the closing prompt"; fail=1 ;; esac
  [ "$fail" -eq 0 ] && echo "ok $name"
}

cmd=("$@")
printf '\xe3\x80\x80测试 学校\xe3\x80\x80\r\nsecond line\n' >"$work/typed"
: >"$work/empty"
printf '没有换行' >"$work/nolf"
check typed_line "$work/typed" "测试 学校"
check closed_input /dev/null "未知学校"
check empty_file "$work/empty" "未知学校"
check no_line_feed "$work/nolf" "没有换行"
exit $fail
